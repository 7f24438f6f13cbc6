// What one environment (the main thread, each worker thread) keeps of the module: the
// classes it defined, and for each class the instance whose method ran last there.
#pragma once

#include <node_api.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnwell::napi {

// The instance behind the last method call of one class. The reference is weak, so it keeps
// nothing alive; the instance's finalizer forgets it.
struct Receiver {
  napi_ref instance = nullptr;
  void* store = nullptr;

  // Takes `self` and its store as the last receiver. When the host cannot make the
  // reference, nothing is remembered and the next call takes the full path again.
  void remember(napi_env env, napi_value self, void* native) noexcept {
    napi_ref ref = nullptr;
    if (napi_create_reference(env, self, 0, &ref) != napi_ok) return;
    forget(env);
    instance = ref;
    store = native;
  }
  void forget(napi_env env) noexcept {
    if (instance != nullptr) napi_delete_reference(env, instance);
    instance = nullptr;
    store = nullptr;
  }
};

class InstanceData {
 public:
  // Receivers are found by the second half of a class's type tag.
  static constexpr std::size_t kClasses = 8;

  std::vector<napi_ref> classes;
  std::array<Receiver, kClasses> last{};
  // A JavaScript function the module made for itself (tarnwell/nesk's maker of { key, value }
  // pairs), or none.
  napi_ref helper = nullptr;
  // A store that native code hands to its class's constructor (make_instance), with the
  // class's tag; set only for that call.
  void* constructing = nullptr;
  const napi_type_tag* constructing_tag = nullptr;

  // The environment holds one count and every wrapped store another: finalizers of stores
  // may run after the environment's own, and the receivers must still be there for them.
  void hold() noexcept { ++holders_; }
  static void release(InstanceData* data) noexcept {
    if (--data->holders_ == 0) delete data;
  }

 private:
  std::size_t holders_ = 1;
};

}  // namespace tarnwell::napi
