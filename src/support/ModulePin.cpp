#include "support/ModulePin.h"

#include <dlfcn.h>

#include <mutex>

namespace {

void anchor() {}

void pinOnce() {
  Dl_info self;
  if (dladdr(reinterpret_cast<void *>(&anchor), &self) == 0 || self.dli_fname == nullptr)
    return;  // not found by the loader: nothing can unload it either
  // RTLD_NOLOAD finds the mapping the engine's dlopen made; RTLD_NODELETE
  // makes every later dlclose leave it in place. The extra reference is
  // never dropped. The name dladdr gives is the one the loader recorded, so
  // the only code not found is code linked into the program itself, which
  // is never unloaded: nothing to do then.
  dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

extern "C" void orvoPhpAgentPinModuleCode(void) {
  static std::once_flag once;
  std::call_once(once, pinOnce);
}
