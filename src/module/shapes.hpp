// The call shapes of the SDK bindings. A binding is one line naming its
// shape, its SDK function and its Python name; everything else (how many
// parameters, how each is converted, what the result is) follows from the SDK
// function's own C type, and a type that does not fit the shape fails to
// compile.
//
//   exchange<F>        req [, typed...]  -> F(req, len, typed..., &res, &res_len) -> (status, bytes|None)
//   typed_exchange<F>  typed...          -> F(typed..., &res, &res_len)           -> (status, bytes|None)
//   request_only<F>    req               -> F(req, len)                           -> status
//   status<F>          typed...          -> F(typed...)                           -> status
//   text<F>            typed...          -> F(typed...)                           -> bytes
//   no_result<F>       typed...          -> F(typed...)                           -> None
//   out_text<F>        text              -> F(text, &out)                         -> bytes|None
#pragma once

#include "arguments.hpp"
#include "results.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace c_sdk {

inline constexpr bool adapted = true;

// The C order of a binding's Python parameters: C argument j takes Python
// parameter I_j. Without one, the orders agree.
template <std::size_t... I>
struct COrder {
    static constexpr std::size_t size = sizeof...(I);
    static constexpr std::size_t at(std::size_t j)
    {
        constexpr std::size_t index[] = {I..., 0};
        return index[j];
    }
};
template <std::size_t... I>
inline constexpr COrder<I...> c_order{};

struct Natural {
    static constexpr std::size_t size = 0;
    static constexpr std::size_t at(std::size_t j) { return j; }
};

namespace shape {

template <typename F>
struct Signature;
template <typename R, typename... A>
struct Signature<R (*)(A...)> {
    using Result = R;
    using Args = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
};

template <auto Fn>
using Sig = Signature<decltype(Fn)>;

template <std::size_t N, typename Tuple>
using Arg = std::tuple_element_t<N, Tuple>;

// The C arguments [Begin, Begin + N) of a signature, as a tuple of what
// holds their converted values.
template <typename Tuple, std::size_t Begin, typename Seq>
struct SliceImpl;
template <typename Tuple, std::size_t Begin, std::size_t... I>
struct SliceImpl<Tuple, Begin, std::index_sequence<I...>> {
    using type = std::tuple<Input<Arg<Begin + I, Tuple>>...>;
};
template <typename Tuple, std::size_t Begin, std::size_t N>
using Slice = typename SliceImpl<Tuple, Begin, std::make_index_sequence<N>>::type;

template <typename T, typename Tuple>
struct PrependImpl;
template <typename T, typename... A>
struct PrependImpl<T, std::tuple<A...>> {
    using type = std::tuple<T, A...>;
};
template <typename T, typename Tuple>
using Prepend = typename PrependImpl<T, Tuple>::type;

// What the inputs of a call leave to release, one holder per input.
template <typename Inputs>
struct HoldsImpl;
template <typename>
using NoHoldFor = NoHold;
template <typename... I>
struct HoldsImpl<std::tuple<I...>> {
    using type = std::tuple<typename HoldOf<I>::type...>;
    using none = std::tuple<NoHoldFor<I>...>;
};
template <typename Inputs>
using Holds = typename HoldsImpl<Inputs>::type;
template <typename Inputs>
using NoHolds = typename HoldsImpl<Inputs>::none;

// Converts the call's inputs in C order: input J comes from Python parameter
// Order::at(J). Stops at the first failure.
template <typename Order, typename Inputs, typename Rooms, std::size_t... J>
inline bool convert([[maybe_unused]] PyObject *const *bound, [[maybe_unused]] Inputs &inputs,
                    [[maybe_unused]] Rooms &rooms, std::index_sequence<J...>)
{
    return (to_c(bound[Order::at(J)], std::get<J>(inputs), std::get<J>(rooms)) && ...);
}

// True when no input needs a holder: every text and request is exact bytes,
// which no later conversion can change. Runs no Python code.
template <typename Order, typename Inputs, std::size_t... J>
inline bool holds_nothing([[maybe_unused]] PyObject *const *bound, std::index_sequence<J...>)
{
    return (is_plain<std::tuple_element_t<J, Inputs>>(bound[Order::at(J)]) && ...);
}

// The shape's SDK call and its result, for converted inputs.
template <typename Shape, typename GetFunction>
inline PyObject *finish(GetFunction function, typename Shape::Inputs &inputs)
{
    // The function object is taken after the SDK call: a binding's is made
    // on its first call, and nothing holds it across the call.
    auto answer = Shape::sdk_call(function, inputs);
    // An exception set during the SDK call (by an event callable, say) fails
    // the call here, not in some later statement; the answer is dropped.
    if (PyErr_Occurred()) [[unlikely]]
        return fail(function());
    Function *fn = function();
    if (!fn) [[unlikely]]
        return nullptr;
    return Shape::result(fn, answer);
}

// A call with a text or request that is not exact bytes: its conversion may
// export a bytearray, held until the result is built.
template <typename Shape, typename GetFunction>
[[gnu::noinline]] PyObject *call_holding(GetFunction function, PyObject *const *bound)
{
    using Inputs = typename Shape::Inputs;
    Holds<Inputs> holds;
    Inputs inputs{};
    if (!convert<typename Shape::Order>(bound, inputs, holds, std::make_index_sequence<std::tuple_size_v<Inputs>>{}))
        return fail(function());
    return finish<Shape>(function, inputs);
}

// Every binding's call: bind, convert, the shape's SDK call, then the shape
// builds the result. `function()` gives the names for messages and tracebacks;
// the common call (positional arguments only) never needs it before the SDK
// call. The common call (every text exact bytes) holds nothing; any other
// goes through call_holding.
template <typename Shape, typename GetFunction>
inline PyObject *call(GetFunction function, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    using Inputs = typename Shape::Inputs;
    using Order = typename Shape::Order;
    constexpr std::size_t count = std::tuple_size_v<Inputs>;
    PyObject *slots[count + 1];
    PyObject *const *bound = args;
    if (kwnames || nargs != static_cast<Py_ssize_t>(count)) {
        // Taken once: a function object that cannot be made fails the call
        // with its MemoryError before anything else runs.
        Function *fn = function();
        if (!fn) [[unlikely]]
            return nullptr;
        if (!keywords_follow_parameters(fn, nargs, kwnames)) {
            if (!bind_arguments_slow(fn, args, nargs, kwnames, slots))
                return fail(fn);
            bound = slots;
        }
    }
    if (!holds_nothing<Order, Inputs>(bound, std::make_index_sequence<count>{}))
        return call_holding<Shape>(function, bound);
    NoHolds<Inputs> none;
    Inputs inputs{};
    if (!convert<Order>(bound, inputs, none, std::make_index_sequence<count>{}))
        return fail(function());
    return finish<Shape>(function, inputs);
}

// Called as a function object of the module's own type.
template <typename Shape>
PyObject *vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    return call<Shape>([self] { return as_function(self); }, args, PyVectorcall_NARGS(nargsf), kwnames);
}

template <typename Shape>
inline BindingState binding_state{};

// Out of line and without arguments, so that the call's own code keeps no
// register for it.
template <typename Shape>
[[gnu::noinline, gnu::cold]] Function *first_binding_function()
{
    return make_binding_function(binding_state<Shape>);
}

// Called as a built-in function.
template <typename Shape>
PyObject *fastcall(PyObject *, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames)
{
    auto function = [] {
        Function *fn = binding_state<Shape>.function;
        return fn ? fn : first_binding_function<Shape>();
    };
    return call<Shape>(function, args, nargs, kwnames);
}

// True when C arguments Begin and Begin + 1 of Fn have the types A and B.
template <auto Fn, std::size_t Begin, typename A, typename B>
constexpr bool has_pair_at()
{
    using Args = typename Sig<Fn>::Args;
    if constexpr (Sig<Fn>::arity < Begin + 2)
        return false;
    else
        return std::is_same_v<Arg<Begin, Args>, A> && std::is_same_v<Arg<Begin + 1, Args>, B>;
}

template <auto Fn>
constexpr bool starts_with_request()
{
    return has_pair_at<Fn, 0, const char *, int>();
}

template <auto Fn>
constexpr bool ends_with_response()
{
    if constexpr (Sig<Fn>::arity < 2)
        return false;
    else
        return has_pair_at<Fn, Sig<Fn>::arity - 2, char **, int *>();
}

// Reached only in constant evaluation, where calling it fails the build.
void the_parameter_names_do_not_match_the_sdk_function();
void the_c_order_is_not_a_permutation_of_the_parameters();

template <typename Order>
consteval void check(const Params &params, std::size_t python_count)
{
    if (static_cast<std::size_t>(params.count) != python_count)
        the_parameter_names_do_not_match_the_sdk_function();
    if constexpr (Order::size != 0) {
        bool seen[max_params] = {};
        if (Order::size != python_count)
            the_c_order_is_not_a_permutation_of_the_parameters();
        for (std::size_t j = 0; j < Order::size; j++) {
            std::size_t i = Order::at(j);
            if (i >= Order::size || seen[i])
                the_c_order_is_not_a_permutation_of_the_parameters();
            seen[i] = true;
        }
    }
}

// --- the shapes: what goes in, the SDK call, what comes out -----------------

// The SDK function's own name, for messages, from the compiler's text for
// this template: GCC writes "... [with auto Fn = kqi_last_tick_pb; ...]",
// clang "... [Fn = &kqi_last_tick_pb]". A constant of the module: naming a
// function needs no lookup at run time (dladdr) and no table entry.
template <auto Fn>
consteval std::string_view name_in_signature()
{
    std::string_view text = __PRETTY_FUNCTION__;
    std::size_t begin = text.find("Fn = ") + 5;
    if (text[begin] == '&')
        begin++;
    return text.substr(begin, text.find_first_of(";]", begin) - begin);
}
template <auto Fn>
struct SdkName {
    static constexpr std::string_view view = name_in_signature<Fn>();
    static_assert(view.starts_with("kqi_") || view.starts_with("stk_"), "an SDK function's name");
    static constexpr std::array<char, view.size() + 1> text = [] {
        std::array<char, view.size() + 1> chars{};
        for (std::size_t i = 0; i < view.size(); i++)
            chars[i] = view[i];
        return chars;
    }();
};
template <auto Fn>
inline constexpr const char *sdk_name = SdkName<Fn>::text.data();

// The SDK's answer through (res, res_len), with the status.
struct Response {
    int status;
    char *res = nullptr;
    int res_len = 0;
};

// (req, req_len, typed..., &res, &res_len) -> (status, bytes | None)
template <auto Fn>
struct Exchange {
    using Order = Natural;
    using Inputs = Prepend<Request, Slice<typename Sig<Fn>::Args, 2, Sig<Fn>::arity - 4>>;
    static Response sdk_call(auto, Inputs &inputs)
    {
        Response r;
        r.status = std::apply(
            [&](Request &req, auto &...typed) {
                return Fn(req.data, req.size, typed..., &r.res, &r.res_len);
            },
            inputs);
        return r;
    }
    static PyObject *result(Function *fn, const Response &r)
    {
        return pair_result(fn, sdk_name<Fn>, r.status, r.res, r.res_len);
    }
};

// (typed..., &res, &res_len) -> (status, bytes | None)
template <auto Fn, typename O>
struct TypedExchange {
    using Order = O;
    using Inputs = Slice<typename Sig<Fn>::Args, 0, Sig<Fn>::arity - 2>;
    static Response sdk_call(auto, Inputs &inputs)
    {
        Response r;
        r.status = std::apply([&](auto &...typed) { return Fn(typed..., &r.res, &r.res_len); }, inputs);
        return r;
    }
    static PyObject *result(Function *fn, const Response &r)
    {
        return pair_result(fn, sdk_name<Fn>, r.status, r.res, r.res_len);
    }
};

// (req, req_len) -> status
template <auto Fn>
struct RequestOnly {
    using Order = Natural;
    using Inputs = std::tuple<Request>;
    static int sdk_call(auto, Inputs &inputs)
    {
        Request &req = std::get<0>(inputs);
        return Fn(req.data, req.size);
    }
    static PyObject *result(Function *, int status) { return PyLong_FromLong(status); }
};

// What a void SDK function answers.
struct Nothing {};
inline PyObject *to_python(Function *, const char *, Nothing) { Py_RETURN_NONE; }

// Calls `sdk_function` with the converted inputs; a void result becomes Nothing.
template <typename F, typename Inputs>
inline auto call_with(F sdk_function, Inputs &inputs)
{
    auto with_inputs = [&](auto &...in) { return sdk_function(in...); };
    if constexpr (std::is_void_v<decltype(std::apply(with_inputs, inputs))>) {
        std::apply(with_inputs, inputs);
        return Nothing{};
    } else {
        return std::apply(with_inputs, inputs);
    }
}

// Status, text and no-result calls: (typed...) -> the C result, or None.
template <auto Fn>
struct Plain {
    using Order = Natural;
    using Inputs = Slice<typename Sig<Fn>::Args, 0, Sig<Fn>::arity>;
    static auto sdk_call(auto, Inputs &inputs) { return call_with(Fn, inputs); }
    static PyObject *result(Function *fn, auto answer) { return to_python(fn, sdk_name<Fn>, answer); }
};

// (text, &out) -> bytes of out, or None unless status == CSDK_OPERATE_SUCCESS
template <auto Fn>
struct OutText {
    using Order = Natural;
    using Inputs = std::tuple<const char *>;
    struct Answer {
        int status;
        char *out;
    };
    static Answer sdk_call(auto, Inputs &inputs)
    {
        Answer a{0, nullptr};
        a.status = Fn(std::get<0>(inputs), &a.out);
        return a;
    }
    static PyObject *result(Function *fn, const Answer &a) { return out_text_result(fn, sdk_name<Fn>, a.status, a.out); }
};

template <typename Shape>
consteval FunctionDef def(const char *name, Params params, bool is_adapted, std::size_t python_count)
{
    check<typename Shape::Order>(params, python_count);
    // Exposed as a built-in function only: its own function object just
    // carries its names, so it needs no vectorcall of its own.
    return FunctionDef{.name = name,
                       .call = nullptr,
                       .params = params,
                       .adapted = is_adapted,
                       .fastcall = fastcall<Shape>,
                       .state = &binding_state<Shape>};
}

} // namespace shape

// --- the shapes, as binding lines use them -----------------------------------

// `req`, then any typed parameters named after it.
template <auto Fn>
consteval FunctionDef exchange(const char *name, Params params, bool is_adapted = false)
{
    using S = shape::Sig<Fn>;
    static_assert(std::is_same_v<typename S::Result, int>, "an exchange returns an int status");
    static_assert(shape::starts_with_request<Fn>() && shape::ends_with_response<Fn>(),
                  "an exchange takes (const char *req, int req_len, ..., char **res, int *res_len)");
    return shape::def<shape::Exchange<Fn>>(name, params, is_adapted, S::arity - 3);
}
template <auto Fn>
consteval FunctionDef exchange(const char *name, bool is_adapted = false)
{
    return exchange<Fn>(name, {"req"}, is_adapted);
}

template <auto Fn, typename Order>
consteval FunctionDef typed_exchange_in(const char *name, Params params, bool is_adapted)
{
    using S = shape::Sig<Fn>;
    static_assert(std::is_same_v<typename S::Result, int>, "a typed exchange returns an int status");
    static_assert(shape::ends_with_response<Fn>(), "a typed exchange ends with (char **res, int *res_len)");
    return shape::def<shape::TypedExchange<Fn, Order>>(name, params, is_adapted, S::arity - 2);
}
template <auto Fn>
consteval FunctionDef typed_exchange(const char *name, Params params = {}, bool is_adapted = false)
{
    return typed_exchange_in<Fn, Natural>(name, params, is_adapted);
}
template <auto Fn, std::size_t... I>
consteval FunctionDef typed_exchange(const char *name, Params params, COrder<I...>, bool is_adapted = false)
{
    return typed_exchange_in<Fn, COrder<I...>>(name, params, is_adapted);
}

template <auto Fn>
consteval FunctionDef request_only(const char *name, bool is_adapted = false)
{
    using S = shape::Sig<Fn>;
    static_assert(std::is_same_v<typename S::Result, int> && S::arity == 2 && shape::starts_with_request<Fn>(),
                  "a request-only call is int f(const char *req, int req_len)");
    return shape::def<shape::RequestOnly<Fn>>(name, {"req"}, is_adapted, 1);
}

template <auto Fn>
consteval FunctionDef status(const char *name, Params params = {}, bool is_adapted = false)
{
    static_assert(std::is_same_v<typename shape::Sig<Fn>::Result, int>, "a status call returns int");
    return shape::def<shape::Plain<Fn>>(name, params, is_adapted, shape::Sig<Fn>::arity);
}

template <auto Fn>
consteval FunctionDef text(const char *name, Params params = {}, bool is_adapted = false)
{
    static_assert(std::is_same_v<typename shape::Sig<Fn>::Result, const char *>, "a text call returns const char *");
    return shape::def<shape::Plain<Fn>>(name, params, is_adapted, shape::Sig<Fn>::arity);
}

template <auto Fn>
consteval FunctionDef no_result(const char *name, Params params = {}, bool is_adapted = false)
{
    static_assert(std::is_void_v<typename shape::Sig<Fn>::Result>, "a no-result call returns void");
    return shape::def<shape::Plain<Fn>>(name, params, is_adapted, shape::Sig<Fn>::arity);
}

template <auto Fn>
consteval FunctionDef out_text(const char *name, Params params, bool is_adapted = false)
{
    using S = shape::Sig<Fn>;
    static_assert(std::is_same_v<typename S::Result, int> && S::arity == 2 &&
                      std::is_same_v<shape::Arg<0, typename S::Args>, const char *> &&
                      std::is_same_v<shape::Arg<1, typename S::Args>, char **>,
                  "an out-text call is int f(const char *key, char **out)");
    return shape::def<shape::OutText<Fn>>(name, params, is_adapted, 1);
}

} // namespace c_sdk
