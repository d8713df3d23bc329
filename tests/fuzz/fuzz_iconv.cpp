// Code page conversions open an iconv descriptor for every text they convert, and opening one
// costs more than the rest of a fuzz run. The fuzz targets take this definition of iconv_open
// and iconv_close instead of the C library's: a closed descriptor is kept and handed out again
// for the same pair of encodings. Each conversion resets the descriptor's state before it
// starts, so a descriptor used before converts exactly as a new one. The targets run on one
// thread.
#include <dlfcn.h>
#include <iconv.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using OpenFn = iconv_t (*)(const char*, const char*);

struct Pool {
  std::map<std::pair<std::string, std::string>, std::vector<iconv_t>> idle;
  std::map<iconv_t, std::pair<std::string, std::string>> pairOf;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // never destroyed: conversions may run during exit
  return *pool;
}

}  // namespace

extern "C" iconv_t iconv_open(const char* to, const char* from) {
  static const auto real = reinterpret_cast<OpenFn>(dlsym(RTLD_NEXT, "iconv_open"));
  Pool& pool = ThePool();
  const std::pair<std::string, std::string> key(to, from);
  auto& idle = pool.idle[key];
  if (!idle.empty()) {
    const iconv_t cd = idle.back();
    idle.pop_back();
    return cd;
  }
  const iconv_t cd = real(to, from);
  if (cd != reinterpret_cast<iconv_t>(-1)) pool.pairOf[cd] = key;
  return cd;
}

extern "C" int iconv_close(iconv_t cd) {
  Pool& pool = ThePool();
  const auto it = pool.pairOf.find(cd);
  if (it == pool.pairOf.end()) return 0;
  pool.idle[it->second].push_back(cd);
  return 0;
}
