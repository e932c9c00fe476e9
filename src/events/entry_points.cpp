// The SDK functions exposed under their own names (kqi_init, kqi_poll, ...).
// Each is a function object named "wrap" that holds the SDK function; entry
// points with the same C signature share one kind: the same conversion code,
// parameter names and docstring. Like the bindings they raise an exception
// left pending by the SDK call (set by the event callable during kqi_poll, for
// example).
#include "../module/globals.hpp"
#include "../module/shapes.hpp"
#include "../module/tables.hpp"

#include <kqsdk/kqsdk.h>

namespace c_sdk {

namespace {

// What an entry point's function object keeps in `target`.
struct EntryPoint {
    const char *attribute; // the SDK function's name as well
    const FunctionDef *kind;
    void (*sdk_function)(); // of the kind's C type
};

inline const EntryPoint &entry_point_of(const Function *fn) { return *static_cast<const EntryPoint *>(fn->target); }

// Calls the SDK function the entry point holds, with arguments converted as
// the bindings convert theirs.
template <typename F>
struct Direct {
    using S = shape::Signature<F>;
    using Order = Natural;
    using Inputs = shape::Slice<typename S::Args, 0, S::arity>;
    static auto sdk_call(auto function, Inputs &inputs)
    {
        return shape::call_with(reinterpret_cast<F>(entry_point_of(function()).sdk_function), inputs);
    }
    static PyObject *result(Function *fn, auto answer) { return to_python(fn, entry_point_of(fn).attribute, answer); }
};

template <typename F>
struct Kind {
    FunctionDef def;
    constexpr Kind(Params params, const char *doc)
        : def{.name = "wrap", .call = shape::vectorcall<Direct<F>>, .params = params, .doc = doc}
    {
    }
};

constexpr Kind<const char *(*)()> text_of_nothing({}, "wrap() -> 'const char *'");
constexpr Kind<const char *(*)(int)> text_of_an_int({"errorno"}, "wrap(errorno: 'int') -> 'const char *'");
constexpr Kind<int (*)()> int_of_nothing({}, "wrap() -> 'int'");
constexpr Kind<long long (*)()> long_long_of_nothing({}, "wrap() -> 'long long'");
constexpr Kind<double (*)()> double_of_nothing({}, "wrap() -> float");
constexpr Kind<void (*)(int)> set_an_int({"mode"}, "wrap(mode: 'int') -> 'void'");
constexpr Kind<void (*)(const char *)> set_one_text({"topic"}, "wrap(topic: 'const char *') -> 'void'");
constexpr Kind<int (*)(const char *, const char *)> send_two_texts(
    {"topic", "msg"}, "wrap(topic: 'const char *', msg: 'const char *') -> 'int'");
constexpr Kind<void (*)(const char *, const char *, const char *)> set_three_texts(
    {"server_addr", "user_name", "password"},
    "wrap(server_addr: 'const char *', user_name: 'const char *', password: 'const char *') -> 'void'");
constexpr Kind<void (*)(int, const char *, const char *, const char *, bool)> set_security(
    {"in_mode", "tlsca", "tlscert", "tlskey", "skip_verify"},
    "wrap(in_mode: 'int', tlsca: 'const char *', tlscert: 'const char *', tlskey: 'const char *', "
    "skip_verify: 'bool') -> 'void'");

// An entry point is named after its SDK function. The kind must match the SDK
// function's C type, or this does not compile.
template <auto Fn>
EntryPoint entry(const Kind<decltype(Fn)> &kind)
{
    return {shape::sdk_name<Fn>, &kind.def, reinterpret_cast<void (*)()>(Fn)};
}

// Each function object holds its entry for as long as the process lives.
const EntryPoint entry_points[] = {
    entry<kqi_add_bus_topic>(set_one_text),
    entry<kqi_get_c_version>(text_of_nothing),
    entry<kqi_get_encrypted_token>(text_of_nothing),
    entry<kqi_get_ext_errormsg>(text_of_nothing),
    entry<kqi_get_orgcode>(text_of_nothing),
    entry<kqi_init>(int_of_nothing),
    entry<kqi_now>(long_long_of_nothing),
    entry<kqi_now_plus>(double_of_nothing),
    entry<kqi_poll>(int_of_nothing),
    entry<kqi_send_msg_to_bus>(send_two_texts),
    entry<kqi_set_bus_info>(set_three_texts),
    entry<kqi_set_bus_secure>(set_security),
    entry<kqi_set_mode>(set_an_int),
    entry<kqi_strerror>(text_of_an_int),
};

} // namespace

int add_entry_points(PyObject *ns)
{
    for (const EntryPoint &point : entry_points) {
        if (store(ns, point.attribute, new_function(*point.kind, names.wrap, nullptr, &point)) < 0)
            return -1;
    }
    return 0;
}

} // namespace c_sdk
