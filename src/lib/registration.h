// Registration: defining a module's classes on its exports object. Each of the package's two
// addons (`tarnwell` and `tarnwell/nesk`) has its own class table and entry point.
#pragma once

#include <node_api.h>

#include <vector>

#include "lib/napi_surface.h"

namespace tarnwell::napi {

struct MethodEntry {
  const char* name;
  napi_callback callback;
};

struct ClassEntry {
  const char* name;
  napi_callback constructor;
  std::vector<MethodEntry> methods;  // in definition order
  // A class whose instances only native code makes is defined but not exported.
  bool exported = true;
};

template <class Store>
ClassEntry entry(napi_callback constructor, std::vector<MethodEntry> methods, bool exported = true) {
  return ClassEntry{ClassTraits<Store>::name, constructor, std::move(methods), exported};
}

// Defines every class of `table`, keeps a reference to each in the environment's state in
// table order, and sets the exported ones on `exports`.
napi_value register_classes(napi_env env, napi_value exports, const std::vector<ClassEntry>& table);

}  // namespace tarnwell::napi
