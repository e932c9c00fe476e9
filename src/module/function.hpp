// The module's own function object, called through vectorcall: the helpers,
// the record methods, the adapter's wrapper and the direct entry points are
// these. Each binding has one too, for its names and error paths, but is
// exposed as a built-in function (see new_binding), which the interpreter
// calls on its fast path.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <initializer_list>

namespace c_sdk {

inline constexpr int max_params = 12;

// Parameter names of a function, in declaration order.
struct Params {
    const char *names[max_params] = {};
    int count = 0;

    constexpr Params() = default;
    constexpr Params(std::initializer_list<const char *> list)
    {
        for (const char *name : list)
            names[count++] = name;
    }
};

struct Function;
struct FunctionDef;

// What a binding keeps for itself. Bindings are exposed as built-in functions
// (METH_FASTCALL), which the interpreter calls without going through the
// generic call protocol; they reach their names and error-path data through
// this per-binding static instead of `self`.
struct BindingState {
    const FunctionDef *def = nullptr; // set when the built-in function is made
    Function *function = nullptr;     // names, keyword tuple, traceback entry: made on the first call
    PyMethodDef method{};             // its ml_doc holds the text signature
};

// The static description of a function. Binding tables are arrays of these,
// built at compile time by the call shapes.
struct FunctionDef {
    const char *name;
    vectorcallfunc call;
    Params params{};
    bool adapted = false;     // stored through adapt_to_python3 at start-up
    const char *doc = nullptr;
    int required = -1;        // parameters without a default; -1: all of them
    bool varargs = false;     // takes *args, **kwargs (the adapter's wrapper)
    const char *traceback_name = nullptr; // default: "c_sdk." + __qualname__
    // Bindings only: called as a built-in function, with state kept here.
    PyCFunctionFastWithKeywords fastcall = nullptr;
    BindingState *state = nullptr;

    constexpr int required_count() const { return required < 0 ? params.count : required; }
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef *def;
    PyObject *name;
    PyObject *qualname;
    PyObject *doc;
    PyObject *defaults;       // tuple of the trailing defaults, or nullptr
    PyObject *closure;        // the function that an adapter's wrapper calls
    const void *target;       // what the call needs besides its arguments
    PyObject *keywords;       // parameter names as str, made on first keyword call
    PyObject *traceback_code; // made on first error
    PyObject *signature;      // made on first access to __signature__
    PyObject *dict;
    PyObject *weakrefs;
};

extern PyTypeObject FunctionType;

inline Function *as_function(PyObject *self) { return reinterpret_cast<Function *>(self); }

// The C function a function object keeps in `target`, which stores it as
// const void *: a function pointer has no const to keep.
template <typename F>
inline F target_function(const Function *fn)
{
    return reinterpret_cast<F>(reinterpret_cast<void (*)()>(const_cast<void *>(fn->target)));
}

// A new function object named `name`; the qualname defaults to the name.
PyObject *new_function(const FunctionDef &def, PyObject *name, PyObject *qualname = nullptr,
                       const void *target = nullptr, PyObject *closure = nullptr);

// A binding for the namespace of `module`: a built-in function when the def
// has a fastcall, else a function object as above.
PyObject *new_binding(const FunctionDef &def, PyObject *module, PyObject *name);

// The function object of a binding, made on its first call rather than at
// start-up, where it would be one more object for each of the 180 bindings.
// Null, with MemoryError set, when it cannot be made.
Function *make_binding_function(BindingState &state);

// The C entry of `callable` when it is one of this module's bindings (a
// built-in function made by new_binding), else nullptr.
PyCFunctionFastWithKeywords binding_entry(PyObject *callable);

// Adds the traceback entry "c_sdk.<qualname>" to the pending exception and
// returns nullptr, so that error paths read `return fail(fn);`.
PyObject *fail(Function *fn);

// Adds a traceback entry named `name` to the pending exception.
void add_traceback_entry(PyObject *code);
PyObject *traceback_code(const char *name, int line);

// One level of nesting, counted as the call of a Python function is: against
// sys.getrecursionlimit() and against the interpreter's C recursion limit
// (what Py_EnterRecursiveCall counts), both read from the one thread state.
// The Python-level count matters: one level of a record that leads back to
// itself runs through several C frames and the interpreter's slots, more C
// stack than the C limit allows for. Returns the thread state to leave with,
// or nullptr with RecursionError set.
inline PyThreadState *enter_call_level()
{
    PyThreadState *tstate = PyThreadState_GetUnchecked();
    if (tstate->py_recursion_remaining <= 0 || tstate->c_recursion_remaining <= 0) [[unlikely]] {
        PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while calling a Python object");
        return nullptr;
    }
    tstate->py_recursion_remaining--;
    tstate->c_recursion_remaining--;
    return tstate;
}

inline void leave_call_level(PyThreadState *tstate)
{
    tstate->c_recursion_remaining++;
    tstate->py_recursion_remaining++;
}

int ready_function_type();

} // namespace c_sdk
