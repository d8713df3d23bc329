/*
 * Implements the common database file: a header of layout::dbheader::kSize bytes followed by
 * records of a fixed size, one per slot. OpenFile takes the shared reentrant lock and CloseFile
 * releases it, so each OpenFile is paired with a CloseFile, directly or through OpenedFile.
 * Failures are recorded through Fail, and RequireWholeList throws FileError while lastError_ holds
 * a message. Index checks compare the name list with the records, CompactWith rewrites the file
 * keeping only the records its hooks accept, and SequentialRecordReader, SlotBlockReader and
 * ReadIndexEntries read records and index entries in large blocks.
 */
#include "dbfiles/dbfile.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <vector>

#include "common/errors.h"

namespace zkq {

namespace fs = std::filesystem;
using platform::CurrentEnv;
using platform::OpenMode;
namespace hdr = layout::dbheader;

TDBFile::TDBFile(fs::path path, size_t recordSize, size_t descriptionCapacity,
                 std::string_view signature, platform::ReentrantLock* lock)
    : path_(std::move(path)),
      recordSize_(recordSize),
      descriptionCapacity_(descriptionCapacity),
      signature_(signature),
      lock_(lock) {}

TDBFile::~TDBFile() {
  CloseAllOpens();
}

bool TDBFile::OpenFile() {
  // The lock is taken and openCount_ raised before the open can fail, so CloseFile must follow
  // even a failed OpenFile to release the lock.
  lock_->Lock();
  ++openCount_;
  file_.reset();
  platform::Env* env = CurrentEnv();
  std::error_code ec;
  if (env->Exists(path_)) {
    file_ = env->Open(path_, OpenMode::kReadWriteShared, ec);
    // A shorter read leaves the rest of the header copy as it was.
    if (file_) file_->Read(0, header_.data(), header_.size());
  } else {
    // A missing file is created with a fresh header: the signature as description, zero slots,
    // zero in the reserved field, then whatever OnCreateHeader adds.
    file_ = env->Open(path_, OpenMode::kCreateTruncate, ec);
    if (file_) {
      PutShortString(header_.data() + hdr::kDescription, descriptionCapacity_, signature_);
      PutI32(header_.data() + hdr::kSlotCount, 0);
      PutI32(header_.data() + hdr::kReserved108, 0);
      OnCreateHeader();
      if (!file_->Write(0, header_.data(), header_.size())) FailIo();
    }
  }
  if (!file_) return Fail(ec.message());
  return true;
}

void TDBFile::RequireWholeList() const {
  if (!lastError_.empty()) throw FileError(path_, lastError_);
}

bool TDBFile::FailIo() {
  const std::error_code ec = file_ ? file_->LastError() : std::error_code();
  return Fail(ec ? ec.message() : std::string("input/output error"));
}

void TDBFile::CloseFile() {
  if (openCount_ == 0) return;  // not matched by an OpenFile: nothing to release
  if (file_) {
    file_->Close();
    file_.reset();
  }
  --openCount_;
  lock_->Unlock();
}

int32_t TDBFile::TakeSlotAtEnd() {
  const int32_t slot = SlotCount();
  // The new count lives only in the header copy until a write such as WriteHeaderAndRecord puts it
  // on disk.
  PutI32(header_.data() + hdr::kSlotCount, static_cast<int32_t>(static_cast<uint32_t>(slot) + 1u));
  return slot;
}

int32_t TDBFile::TakeFreeOrEndSlot(std::deque<int32_t>& freeSlots) {
  if (freeSlots.empty()) return TakeSlotAtEnd();
  // Free slots are reused from the front of the queue; the file grows only when none is left.
  const int32_t slot = freeSlots.front();
  freeSlots.pop_front();
  return slot;
}

// Starts from the caller's verdict and can only turn it false: a different slot count, a failed
// header check, a different last changed slot, or a last changed record whose update time differs
// from the one the index claims.
bool TDBFile::IndexAgreesWithDataFile(bool valid, const IndexClaims& claims,
                                      size_t updateTimeOffset,
                                      const std::function<bool()>& headerCheck) {
  if (!OpenFile()) {
    valid = false;
  } else {
    if (ReadHeader()) {
      if (claims.slotCount != SlotCount()) valid = false;
      if (headerCheck && !headerCheck()) valid = false;
    }
    const int32_t changed = GetI32(header_.data() + hdr::kLastChangedSlot);
    if (claims.lastChangedSlot != changed) valid = false;
    // A negative last changed slot leaves no record to compare; a record that cannot be read whole
    // leaves the verdict as it is.
    if (valid && changed >= 0) {
      std::vector<uint8_t> record(recordSize_);
      if (file_->Read(SlotOffset(changed), record.data(), record.size()) ==
              static_cast<int64_t>(record.size()) &&
          GetF64(record.data() + updateTimeOffset) != claims.lastChangeTime)
        valid = false;
    }
  }
  CloseFile();
  return valid;
}

bool TDBFile::IndexMatchesRecords(const std::deque<int32_t>* freeSlots, size_t keyEnd,
                                  const std::function<std::string(const uint8_t*)>& keyOf) {
  constexpr int32_t kUnnamed = -2;  // no entry names the slot
  constexpr int32_t kFree = -1;     // a free entry names it
  const int32_t slots = SlotCount();
  const int64_t names = nameList_.Count();
  const int64_t frees = freeSlots != nullptr ? static_cast<int64_t>(freeSlots->size()) : 0;
  // Example: 10 slots with 7 names and 3 free entries pass; 7 names with 2 free entries pass only
  // when no free list is given.
  if (slots < 0 || names + frees > slots || (freeSlots != nullptr && names + frees != slots))
    return false;

  OpenedFile open(*this);
  if (!open.ok() || !ReadHeader() || SlotCount() != slots) return false;
  // The file must hold every slot whole before anything is sized by the count.
  const int64_t size = file_->Size();
  if (size < SlotOffset(slots)) return false;

  // owner records which list entry claims each slot; a slot claimed twice, by two names or by a
  // name and a free entry, fails the check.
  std::vector<int32_t> owner(static_cast<size_t>(slots), kUnnamed);
  for (int i = 0; i < names; ++i) {
    int32_t& o = owner[static_cast<size_t>(nameList_.Value(i))];
    if (o != kUnnamed) return false;
    o = i;
  }
  if (freeSlots != nullptr)
    for (const int32_t slot : *freeSlots) {
      int32_t& o = owner[static_cast<size_t>(slot)];
      if (o != kUnnamed) return false;
      o = kFree;
    }

  // A named slot must hold a live record (first byte zero) whose key is non-empty and equals the
  // name; any other slot must hold a deleted record or one with an empty key.
  auto agrees = [&](int32_t slot, const uint8_t* rec) {
    const int32_t o = owner[static_cast<size_t>(slot)];
    const bool live = rec[0] == 0;
    const std::string key = keyOf(rec);
    if (o >= 0) return live && !key.empty() && key == nameList_.Text(o);
    return !live || key.empty();
  };
  // Small records are read in large blocks; of a large one only its first bytes, one read each.
  if (recordSize_ <= 4096) {
    // Blocks of about 1 MiB: with 512-byte records that is 2048 records a read.
    SequentialRecordReader reader = WalkSlots(std::max<size_t>(1, (size_t{1} << 20) / recordSize_));
    for (int32_t slot = 0; slot < slots; ++slot) {
      const uint8_t* rec = reader.Next();
      if (rec == nullptr || !agrees(slot, rec)) return false;
    }
  } else {
    // keyOf sees only these keyEnd bytes, so they must cover the deleted flag and the key.
    std::vector<uint8_t> start(keyEnd);
    for (int32_t slot = 0; slot < slots; ++slot) {
      if (file_->Read(SlotOffset(slot), start.data(), start.size()) !=
              static_cast<int64_t>(start.size()) ||
          !agrees(slot, start.data()))
        return false;
    }
  }
  return true;
}

bool TDBFile::ReadHeader() {
  // True only when the whole header arrives; a file shorter than its header fails.
  return file_ &&
         file_->Read(0, header_.data(), header_.size()) == static_cast<int64_t>(header_.size());
}

bool TDBFile::ReadSlotRaw(int32_t slot, uint8_t* buffer) {
  const int64_t offset = SlotOffset(slot);
  if (!file_ || offset < 0) return false;
  // The number of bytes that arrive is not checked: a slot past the end reads as what the
  // buffer held before.
  file_->Read(offset, buffer, recordSize_);
  return true;
}

// Unlike ReadSlotRaw, fails on a negative slot or a read that brings less than a whole record.
bool TDBFile::ReadSlotWholeRaw(int32_t slot, uint8_t* buffer) {
  const int64_t offset = SlotOffset(slot);
  return file_ && slot >= 0 &&
         file_->Read(offset, buffer, recordSize_) == static_cast<int64_t>(recordSize_);
}

bool TDBFile::WriteHeaderAndRecord(int64_t slotOffset, const uint8_t* record) {
  return file_->Write(0, header_.data(), header_.size()) &&
         file_->Write(slotOffset, record, recordSize_);
}

bool TDBFile::WriteDeletedMark(int64_t slotOffset, TDateTime when) {
  uint8_t mark[layout::recordheader::kSize] = {};
  // The record header's current bytes are read first so its other fields stay; only the deleted
  // flag and the update time change.
  file_->Read(slotOffset, mark, sizeof mark);
  mark[layout::recordheader::kDeleted] = 1;
  PutF64(mark + layout::recordheader::kUpdateTime, when);
  return file_->Write(slotOffset, mark, sizeof mark);
}

bool TDBFile::CompactWith(const fs::path& tempName, const CompactHooks& hooks) {
  platform::Env* env = CurrentEnv();
  // In a job the new content is the data file's own, staged beside it while the old content is
  // still read through the open handle, and it reaches the disk when the job switches its files
  // in. Elsewhere it goes to the temporary file, which replaces the data file once complete.
  const bool staging = env->Staging();
  std::error_code ec;
  std::unique_ptr<platform::RandomRWFile> temp;
  if (!staging) {
    // The fixed temporary name must never be the data file itself: deleting the "leftover
    // temporary file" would then delete the data.
    if (fs::equivalent(tempName, path_, ec)) return Fail("the temporary file is the data file");
    temp = platform::CreateTempFile(tempName, ec);
    if (!temp) return Fail(ec.message() + ": " + tempName.string());
  }

  bool complete = false;
  if (!OpenFile()) {
    // lastError_ says why
  } else if (!ReadHeader()) {
    Fail("the file is shorter than its header");
  } else if (staging && !(temp = env->Open(path_, OpenMode::kCreateTruncate, ec))) {
    Fail(ec.message());
  } else {
    Header newHeader = header_;
    const int32_t oldSlotCount = GetI32(newHeader.data() + hdr::kSlotCount);
    // The old header is written first to hold its place; the final count and time replace it at
    // the end.
    bool ok = temp->Write(0, newHeader.data(), newHeader.size());

    // Every whole record after the header, read and written in blocks of a few megabytes; the
    // kept bytes are flushed in the background as they grow, so that the disk works while the
    // copy goes on.
    // (No larger than the file: fresh memory costs a fault for each of its pages.)
    constexpr int64_t kWritebackBytes = int64_t{32} << 20;
    const int64_t fileSize = file_->Size();
    // The block is the size of the file's data part, between 1 byte and 4 MiB: a file with 100 KiB
    // of records is copied in one 100 KiB block.
    const size_t kBlockBytes = static_cast<size_t>(
        std::clamp<int64_t>(fileSize - static_cast<int64_t>(hdr::kSize), 1, int64_t{4} << 20));
    std::vector<uint8_t> out;
    // Output is written once it reaches a block, or a record when a record is larger than a block;
    // the reserve leaves room for one record past that.
    const size_t flushAt = std::max<size_t>(recordSize_, kBlockBytes);
    out.reserve(flushAt + recordSize_);
    int64_t outOffset = static_cast<int64_t>(hdr::kSize);
    int64_t writtenBack = 0;
    auto flush = [&] {
      if (ok && !out.empty()) ok = temp->Write(outOffset, out.data(), out.size());
      outOffset += static_cast<int64_t>(out.size());
      out.clear();
      // Writeback is started for every 32 MiB of output, covering what was written since the last
      // start.
      if (ok && outOffset - writtenBack >= kWritebackBytes) {
        temp->StartWriteback(writtenBack, static_cast<size_t>(outOffset - writtenBack));
        writtenBack = outOffset;
      }
    };

    int32_t count = 0;
    SequentialRecordReader reader(file_.get(), static_cast<int64_t>(hdr::kSize), recordSize_,
                                  std::max<size_t>(1, kBlockBytes / recordSize_));
    // With keepByHeader the record is judged in the reader's buffer; otherwise keep works on a
    // copy, and the copy is what gets written.
    std::vector<uint8_t> record(hooks.keepByHeader ? 0 : recordSize_);
    while (ok) {
      if (hooks.beforeRead) hooks.beforeRead(count, oldSlotCount);
      const uint8_t* next = reader.Next();
      if (next == nullptr) break;
      if (hooks.keepByHeader) {
        // A dropped record is not counted, so the kept records take consecutive slots from 0 and
        // the new slot count equals the number kept.
        if (!hooks.keepByHeader(next)) continue;
        out.insert(out.end(), next, next + recordSize_);
      } else {
        std::copy(next, next + recordSize_, record.begin());
        if (!hooks.keep(record.data(), count)) continue;
        out.insert(out.end(), record.begin(), record.end());
      }
      ++count;
      if (out.size() >= flushAt) flush();
    }
    flush();
    // A read error is not the end of the file: the copy would be short.
    const bool readFailed = reader.Failed();

    // The new header carries the kept count and the time of the compaction, then whatever
    // finishHeader changes.
    PutI32(newHeader.data() + hdr::kSlotCount, count);
    PutF64(newHeader.data() + hdr::kLastWriteTime, env->Now());
    if (hooks.finishHeader) hooks.finishHeader(newHeader.data());
    ok = ok && temp->Write(0, newHeader.data(), newHeader.size()) && temp->Sync();
    complete = ok && !readFailed;
    if (!complete) {
      const std::error_code why = readFailed ? file_->LastError() : temp->LastError();
      Fail(why ? why.message() : std::string("input/output error"));
    }
  }
  CloseFile();
  // In a job temp stays null when the data file could not be opened or read whole; nothing was
  // written.
  if (!temp) return false;
  const bool closed = temp->Close();
  if (complete && !closed) Fail(temp->LastError().message());
  temp.reset();
  // In a job nothing is renamed: the staged content replaces the file when the job switches its
  // files in.
  if (staging) return complete && closed;
  if (!complete || !closed) {
    // An incomplete copy is removed and the data file is left as it was.
    env->RemoveFile(tempName);
    return false;
  }
  if (hooks.pauseBeforeRenameMs > 0) env->SleepMs(hooks.pauseBeforeRenameMs);
  // Only a complete, closed copy replaces the data file.
  if (auto replaced = platform::ReplaceWithTemp(tempName, path_)) return Fail(replaced.message());
  return true;
}

// ---- SequentialRecordReader ----

namespace {
// Records per read: as asked, but no more than the file holds from `start` (and at least one),
// so that a small file is not read through a large buffer that has to be cleared first.
size_t RecordsPerRead(platform::RandomRWFile* file, int64_t start, size_t recordSize,
                      size_t asked) {
  const int64_t size = file != nullptr ? file->Size() : -1;
  if (size < 0) return std::max<size_t>(1, asked);
  // One record more than the file holds, so that a single read can come back short and see the
  // end. Example: 10000 bytes past start with 512-byte records hold 19 records; held is 20, and
  // asking for 2048 gives 20.
  const auto held = static_cast<uint64_t>(std::max<int64_t>(0, size - start)) / recordSize + 1;
  return static_cast<size_t>(std::clamp<uint64_t>(held, 1, std::max<size_t>(1, asked)));
}
}  // namespace

SequentialRecordReader::SequentialRecordReader(platform::RandomRWFile* file, int64_t start,
                                               size_t recordSize, size_t recordsPerRead)
    : file_(file),
      offset_(start),
      recordSize_(recordSize),
      buf_(recordSize * RecordsPerRead(file, start, recordSize, recordsPerRead)) {}

const uint8_t* SequentialRecordReader::Next() {
  // Records come from the buffer while a whole one is left; only then is the file read again.
  if (pos_ + recordSize_ <= have_) {
    const uint8_t* rec = buf_.data() + pos_;
    pos_ += recordSize_;
    return rec;
  }
  if (ended_) return nullptr;
  const int64_t got = file_->Read(offset_, buf_.data(), buf_.size());
  if (got < 0) {
    failed_ = true;
    ended_ = true;
    return nullptr;
  }
  offset_ += got;
  // A partial record at the end is dropped; a read shorter than the buffer marks the end, so no
  // further read is made.
  have_ = static_cast<size_t>(got) / recordSize_ * recordSize_;
  pos_ = 0;
  if (static_cast<size_t>(got) < buf_.size()) ended_ = true;
  if (have_ == 0) return nullptr;
  pos_ = recordSize_;
  return buf_.data();
}

SequentialRecordReader TDBFile::WalkSlots(size_t recordsPerRead) const {
  return SequentialRecordReader(file(), static_cast<int64_t>(hdr::kSize), recordSize_,
                                recordsPerRead);
}

bool NextWholeRecord(SequentialRecordReader& reader, const TDBFile& file, uint8_t* out) {
  const uint8_t* bytes = reader.Next();
  if (bytes == nullptr) {
    // A failed read throws, while the end of the records gives false.
    if (reader.Failed()) throw FileError(file.Path(), file.Handle()->LastError().message());
    return false;
  }
  std::memcpy(out, bytes, file.RecordSize());
  return true;
}

std::vector<std::pair<int32_t, int>> ListedBySlot(const TQuickList& names) {
  std::vector<std::pair<int32_t, int>> bySlot;
  bySlot.reserve(static_cast<size_t>(std::max(0, names.Count())));
  for (int i = 0; i < names.Count(); ++i) bySlot.emplace_back(names.Value(i), i);
  // Sorted by slot, then by list position, so the records can be visited in file order.
  std::sort(bySlot.begin(), bySlot.end());
  return bySlot;
}

// ---- SlotBlockReader ----

SlotBlockReader::SlotBlockReader(platform::RandomRWFile* file, size_t recordSize,
                                 size_t recordsPerRead)
    : file_(file),
      recordSize_(static_cast<int64_t>(recordSize)),
      perRead_(static_cast<int64_t>(
          RecordsPerRead(file, static_cast<int64_t>(hdr::kSize), recordSize, recordsPerRead))),
      buf_(recordSize * static_cast<size_t>(perRead_)) {}

const uint8_t* SlotBlockReader::Slot(int64_t slot, int64_t& have) {
  have = 0;
  // A new block beginning at the asked slot is read when the slot lies outside the current block,
  // so walking slots upward reads each block once.
  if (first_ < 0 || slot < first_ || slot >= first_ + perRead_) {
    first_ = slot;
    got_ = file_->Read(static_cast<int64_t>(hdr::kSize) + slot * recordSize_, buf_.data(),
                       buf_.size());
    if (got_ < 0) {
      first_ = -1;
      return nullptr;
    }
  }
  const int64_t at = (slot - first_) * recordSize_;
  // have counts the bytes of the slot that arrived. Example: 512-byte records and got_ 1300 give
  // slot first_+2, at 1024, 276 bytes; a slot past the end gets 0.
  have = std::clamp<int64_t>(got_ - at, 0, recordSize_);
  return buf_.data() + at;
}

bool ReadIndexEntries(platform::RandomRWFile* file, int64_t offset, int64_t count, size_t entrySize,
                      size_t keyOffset, size_t keyCapacity, size_t slotOffset, int32_t slotCount,
                      TQuickList& list) {
  if (count < 0) return false;
  constexpr int64_t kEntriesPerRead = 4096;
  std::vector<uint8_t> buf;
  while (count > 0) {
    const int64_t n = std::min(count, kEntriesPerRead);
    buf.resize(static_cast<size_t>(n) * entrySize);
    const int64_t got = file->Read(offset, buf.data(), buf.size());
    if (got < 0) return false;
    // Only whole entries are used; a short read fails once the whole entries it brought are
    // appended.
    const int64_t whole = got / static_cast<int64_t>(entrySize);
    for (int64_t i = 0; i < whole; ++i) {
      const uint8_t* e = buf.data() + static_cast<size_t>(i) * entrySize;
      const int32_t slot = GetI32(e + slotOffset);
      if (slot < 0 || slot >= slotCount) return false;  // no record there: the index is wrong
      list.Append(GetShortString(e + keyOffset, keyCapacity), slot);
    }
    if (whole < n) return false;
    offset += got;
    count -= n;
  }
  return true;
}

}  // namespace zkq
