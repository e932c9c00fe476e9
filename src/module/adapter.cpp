// adapt_to_python3(func): a wrapper that hands `func` each top-level str
// argument as its ASCII bytes, unless the module global IS_PY2 is true.
#include "arguments.hpp"
#include "globals.hpp"
#include "tables.hpp"

namespace c_sdk {

namespace {

// Positional and keyword values of most calls fit here; larger calls
// allocate.
constexpr Py_ssize_t inline_arguments = 16;

PyObject *ascii_bytes(PyObject *text)
{
    if (PyUnicode_CheckExact(text))
        return PyUnicode_AsASCIIString(text);
    return PyObject_CallMethodOneArg(text, names.encode, names.ascii);
}

// Calls the wrapped function: a binding of this module through its C entry
// (decided when the wrapper was made, kept in `target`), anything else
// through the generic call protocol.
inline PyObject *call_wrapped(Function *fn, PyObject *func, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    if (fn->target) {
        auto entry = target_function<PyCFunctionFastWithKeywords>(fn);
        return entry(PyCFunction_GET_SELF(func), args, PyVectorcall_NARGS(nargsf), kwnames);
    }
    return PyObject_Vectorcall(func, args, nargsf, kwnames);
}

PyObject *wrapper_call(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Function *fn = as_function(self);
    // Owned by the wrapper, which the caller keeps alive; only the garbage
    // collector's clear of an unreachable wrapper takes it away.
    PyObject *func = fn->closure;
    if (!func) {
        PyErr_SetString(PyExc_SystemError, "the wrapped function was cleared by the garbage collector");
        return fail(fn);
    }
    int is_py2 = global_truth(names.IS_PY2);
    if (is_py2 < 0)
        return fail(fn);
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    Py_ssize_t first_text = total;
    if (!is_py2) {
        for (Py_ssize_t i = 0; i < total; i++) {
            if (PyUnicode_Check(args[i])) {
                first_text = i;
                break;
            }
        }
    }
    if (first_text == total) {
        // Nothing to encode: forward the caller's own arguments.
        PyObject *result = call_wrapped(fn, func, args, nargsf, kwnames);
        return result ? result : fail(fn);
    }

    // One spare slot in front lets the callee borrow it (vectorcall offset).
    PyObject *inline_slots[inline_arguments + 1];
    PyObject **slots = inline_slots;
    if (total > inline_arguments) {
        slots = PyMem_New(PyObject *, total + 1);
        if (!slots) {
            PyErr_NoMemory();
            return fail(fn);
        }
    }
    PyObject **converted = slots + 1;
    Py_ssize_t done = 0;
    PyObject *result = nullptr;
    for (; done < total; done++) {
        PyObject *arg = args[done];
        converted[done] = done >= first_text && PyUnicode_Check(arg) ? ascii_bytes(arg) : Py_NewRef(arg);
        if (!converted[done])
            break;
    }
    if (done == total)
        result = call_wrapped(fn, func, converted, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames);
    for (Py_ssize_t i = 0; i < done; i++)
        Py_DECREF(converted[i]);
    if (slots != inline_slots)
        PyMem_Free(slots);
    return result ? result : fail(fn);
}

const FunctionDef wrapper_def = {
    .name = "wrapper", .call = wrapper_call, .varargs = true, .traceback_name = "c_sdk.adapt_to_python3.wrapper"};

PyObject *adapt_to_python3(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Function *fn = as_function(self);
    PyObject *slots[1];
    PyObject *const *bound;
    if (!bind_arguments(fn, args, nargsf, kwnames, slots, bound))
        return fail(fn);
    PyObject *func = bound[0];
    PyCFunctionFastWithKeywords entry = binding_entry(func);
    PyObject *wrapper = new_function(wrapper_def, names.wrapper, names.wrapper_qualname, reinterpret_cast<const void *>(entry), func);
    return wrapper ? wrapper : fail(fn);
}

const FunctionDef adapter[] = {
    {.name = "adapt_to_python3",
     .call = adapt_to_python3,
     .params = {"func"},
     .doc = "\n     使函数同时兼容Python3和Python2\n     "},
};

} // namespace

const Functions adapter_functions{adapter};

} // namespace c_sdk
