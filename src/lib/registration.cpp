// Defining a module's classes: each class with its constructor and its methods on the
// prototype, a reference to each kept in the environment's state, the exported ones set on
// the exports object.
#include "lib/registration.h"

#include <string>

namespace tarnwell::napi {

namespace {

// Per-environment state, so that nothing is shared between worker threads that load the
// module. Stores not yet finalized keep it until they are.
void delete_instance_data(napi_env env, void* data, void*) {
  auto* instance = static_cast<InstanceData*>(data);
  for (napi_ref ref : instance->classes) napi_delete_reference(env, ref);
  instance->classes.clear();
  if (instance->helper != nullptr) napi_delete_reference(env, instance->helper);
  instance->helper = nullptr;
  for (Receiver& last : instance->last) last.forget(env);
  InstanceData::release(instance);
}

}  // namespace

napi_value register_classes(napi_env env, napi_value exports, const std::vector<ClassEntry>& table) {
  auto* instance = new InstanceData();
  if (napi_set_instance_data(env, instance, delete_instance_data, nullptr) != napi_ok) {
    delete instance;
    napi_throw_error(env, "GenericFailure", "Failed to set the module's instance data");
    return nullptr;
  }
  constexpr auto attributes =
      static_cast<napi_property_attributes>(napi_writable | napi_enumerable | napi_configurable);
  for (const ClassEntry& c : table) {
    napi_value klass = nullptr;
    napi_value prototype = nullptr;
    napi_ref ref = nullptr;
    // Every callback carries the environment's state as its data.
    napi_status s = napi_define_class(env, c.name, NAPI_AUTO_LENGTH, c.constructor, instance, 0,
                                      nullptr, &klass);
    if (s == napi_ok) s = napi_create_reference(env, klass, 1, &ref);
    if (s == napi_ok) instance->classes.push_back(ref);
    // Methods go on the prototype as plain functions rather than class members: the host
    // would otherwise refuse a foreign `this` itself, before the unwrap check can name the class.
    if (s == napi_ok) s = napi_get_named_property(env, klass, "prototype", &prototype);
    for (const MethodEntry& m : c.methods) {
      if (s != napi_ok) break;
      napi_value function = nullptr;
      s = napi_create_function(env, m.name, NAPI_AUTO_LENGTH, m.callback, instance, &function);
      if (s != napi_ok) break;
      napi_property_descriptor property = {m.name,  nullptr, nullptr,    nullptr,
                                           nullptr, function, attributes, nullptr};
      s = napi_define_properties(env, prototype, 1, &property);
    }
    if (s == napi_ok && c.exported) s = napi_set_named_property(env, exports, c.name, klass);
    if (s != napi_ok) {
      throw_error(env, host_error(s, std::string("Failed to register class `") + c.name +
                                         "` generate by struct `" + c.name + "`"));
      return nullptr;
    }
  }
  return exports;
}

}  // namespace tarnwell::napi
