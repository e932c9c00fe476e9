#include "function.hpp"

#include "globals.hpp"

#include <frameobject.h>

#include <cstddef>
#include <cstring>

namespace c_sdk {

namespace {

// Each call of a function object is one level of nesting (enter_call_level):
// a record whose data is the record itself, or a long chain of wrappers, ends
// in RecursionError instead of overflowing the C stack.
PyObject *function_vectorcall(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    PyThreadState *tstate = enter_call_level();
    if (!tstate) [[unlikely]]
        return fail(as_function(self));
    PyObject *result = as_function(self)->def->call(self, args, nargsf, kwnames);
    leave_call_level(tstate);
    return result;
}

} // namespace

PyObject *new_function(const FunctionDef &def, PyObject *name, PyObject *qualname, const void *target,
                       PyObject *closure)
{
    PyObject *doc = Py_None;
    if (def.doc && !(doc = PyUnicode_FromString(def.doc)))
        return nullptr;
    Function *fn = PyObject_GC_New(Function, &FunctionType);
    if (!fn) {
        if (doc != Py_None)
            Py_DECREF(doc);
        return nullptr;
    }
    fn->vectorcall = function_vectorcall;
    fn->def = &def;
    fn->name = Py_NewRef(name);
    fn->qualname = Py_NewRef(qualname ? qualname : name);
    fn->doc = doc == Py_None ? Py_NewRef(Py_None) : doc;
    fn->defaults = nullptr;
    fn->closure = Py_XNewRef(closure);
    fn->target = target;
    fn->keywords = nullptr;
    fn->traceback_code = nullptr;
    fn->signature = nullptr;
    fn->dict = nullptr;
    fn->weakrefs = nullptr;
    PyObject_GC_Track(fn);
    return reinterpret_cast<PyObject *>(fn);
}

namespace {

// Memory for texts that live as long as the process, cut from a few blocks
// instead of one allocation per text.
char *lasting_chars(size_t size)
{
    constexpr size_t block_size = 4096;
    static char *next = nullptr;
    static size_t left = 0;
    if (size > left) {
        size_t block = size > block_size ? size : block_size;
        next = static_cast<char *>(PyMem_RawMalloc(block));
        left = next ? block : 0;
        if (!next)
            return nullptr;
    }
    char *chars = next;
    next += size;
    left -= size;
    return chars;
}

// "name($module, p1, p2)\n--\n\n": the interpreter reads the parameters of a
// built-in function from this; its __doc__ stays None. Built with plain C
// string work: start-up makes one for each of the 180 bindings.
char *text_signature(const FunctionDef &def)
{
    size_t size = std::strlen(def.name) + sizeof("($module)\n--\n\n");
    for (int i = 0; i < def.params.count; i++)
        size += 2 + std::strlen(def.params.names[i]);
    char *text = lasting_chars(size);
    if (!text)
        return nullptr;
    char *end = text;
    auto append = [&end](const char *part) {
        size_t length = std::strlen(part);
        std::memcpy(end, part, length);
        end += length;
    };
    append(def.name);
    append("($module");
    for (int i = 0; i < def.params.count; i++) {
        append(", ");
        append(def.params.names[i]);
    }
    append(")\n--\n\n");
    *end = '\0';
    return text;
}

} // namespace

PyObject *new_binding(const FunctionDef &def, PyObject *module, PyObject *name)
{
    if (!def.fastcall)
        return new_function(def, name);
    BindingState &state = *def.state;
    if (state.def && state.def != &def) {
        PyErr_Format(PyExc_SystemError, "%s and %s are declared with the same shape and SDK function",
                     state.def->name, def.name);
        return nullptr;
    }
    char *doc = state.method.ml_doc ? const_cast<char *>(state.method.ml_doc) : text_signature(def);
    if (!doc)
        return PyErr_NoMemory();
    state.def = &def;
    // The text lives as long as the process: the built-in function reads it.
    state.method = {def.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(def.fastcall)),
                    METH_FASTCALL | METH_KEYWORDS, doc};
    return PyCFunction_NewEx(&state.method, module, names.module_name);
}

Function *make_binding_function(BindingState &state)
{
    PyObject *exc = PyErr_GetRaisedException(); // an error path may need it to report an error
    PyObject *name = ascii_text(state.def->name);
    PyObject *function = name ? new_function(*state.def, name) : nullptr;
    Py_XDECREF(name);
    if (function)
        PyErr_SetRaisedException(exc);
    else
        Py_XDECREF(exc);
    state.function = as_function(function);
    return state.function;
}

// Only new_binding makes built-in functions whose self is this module (it
// has no method table of its own), and each of those calls a binding's
// fastcall.
PyCFunctionFastWithKeywords binding_entry(PyObject *callable)
{
    if (!PyCFunction_CheckExact(callable) || PyCFunction_GET_FLAGS(callable) != (METH_FASTCALL | METH_KEYWORDS))
        return nullptr;
    PyObject *self = PyCFunction_GET_SELF(callable);
    if (!self || !PyModule_Check(self) || PyModule_GetDict(self) != module_namespace)
        return nullptr;
    return reinterpret_cast<PyCFunctionFastWithKeywords>(reinterpret_cast<void (*)()>(PyCFunction_GET_FUNCTION(callable)));
}

PyObject *traceback_code(const char *name, int line)
{
    return reinterpret_cast<PyObject *>(PyCode_NewEmpty("c_sdk", name, line));
}

void add_traceback_entry(PyObject *code)
{
    if (!code)
        return;
    PyObject *exc = PyErr_GetRaisedException();
    PyFrameObject *frame = PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code),
                                       module_namespace, nullptr);
    if (!frame) {
        // Keep the original exception rather than the one from making the frame.
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
        return;
    }
    PyErr_SetRaisedException(exc);
    PyTraceBack_Here(frame);
    Py_DECREF(frame);
}

PyObject *fail(Function *fn)
{
    if (!fn)
        return nullptr; // the function object could not be made: its MemoryError stands
    if (!fn->traceback_code) {
        PyObject *exc = PyErr_GetRaisedException();
        PyObject *entry = fn->def->traceback_name ? PyUnicode_FromString(fn->def->traceback_name)
                                                  : PyUnicode_FromFormat("c_sdk.%U", fn->qualname);
        const char *text = entry ? PyUnicode_AsUTF8(entry) : nullptr;
        fn->traceback_code = text ? traceback_code(text, 1) : nullptr;
        Py_XDECREF(entry);
        PyErr_Clear();
        PyErr_SetRaisedException(exc);
    }
    add_traceback_entry(fn->traceback_code);
    return nullptr;
}

namespace {

// Every object slot is visited and cleared: __doc__ and __dict__ take any
// object, the closure is any callable, and the others are made here. Only
// objects that the collector can find in a cycle are handed to `visit`: the
// names (always exact str) and a None __doc__ are not, so gc.get_referents
// of a wrapper is its wrapped function alone.
int function_traverse(PyObject *self, visitproc visit, void *arg)
{
    Function *fn = as_function(self);
    for (PyObject *slot : {fn->name, fn->qualname, fn->doc, fn->defaults, fn->closure, fn->keywords,
                           fn->traceback_code, fn->signature, fn->dict}) {
        if (slot && PyObject_IS_GC(slot))
            Py_VISIT(slot);
    }
    return 0;
}

// A cleared function still answers every attribute and call without
// crashing: its names become "", its __doc__ None; the rest is made again
// when needed, or (a cleared wrapper's function) raises.
void clear_slots(Function *fn, PyObject *empty_name)
{
    Py_XSETREF(fn->name, Py_XNewRef(empty_name));
    Py_XSETREF(fn->qualname, Py_XNewRef(empty_name));
    Py_XSETREF(fn->doc, Py_XNewRef(empty_name ? Py_None : nullptr));
    Py_CLEAR(fn->defaults);
    Py_CLEAR(fn->closure);
    Py_CLEAR(fn->keywords);
    Py_CLEAR(fn->traceback_code);
    Py_CLEAR(fn->signature);
    Py_CLEAR(fn->dict);
}

int function_clear(PyObject *self)
{
    clear_slots(as_function(self), names.empty);
    return 0;
}

// A chain of wrappers can be any length: the trashcan defers the
// deallocation of deeply nested ones instead of recursing on the C stack.
void function_dealloc(PyObject *self)
{
    Function *fn = as_function(self);
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, function_dealloc)
    if (fn->weakrefs)
        PyObject_ClearWeakRefs(self);
    clear_slots(fn, nullptr);
    PyObject_GC_Del(self);
    Py_TRASHCAN_END
}

PyObject *function_repr(PyObject *self)
{
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Stored in a class, a function binds as a method, like a Python function.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject *)
{
    if (obj == nullptr || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject *get_name(PyObject *self, void *) { return Py_NewRef(as_function(self)->name); }
PyObject *get_qualname(PyObject *self, void *) { return Py_NewRef(as_function(self)->qualname); }
PyObject *get_doc(PyObject *self, void *) { return Py_NewRef(as_function(self)->doc); }
PyObject *get_module(PyObject *, void *) { return Py_NewRef(names.module_name); }

PyObject *get_defaults(PyObject *self, void *)
{
    PyObject *defaults = as_function(self)->defaults;
    return Py_NewRef(defaults ? defaults : Py_None);
}

// A function that closes over another one (the adapter's wrapper) shows it
// as a Python closure does: a tuple of one cell.
PyObject *get_closure(PyObject *self, void *)
{
    PyObject *closure = as_function(self)->closure;
    if (!closure)
        Py_RETURN_NONE;
    PyObject *cell = PyCell_New(closure);
    if (!cell)
        return nullptr;
    PyObject *tuple = PyTuple_Pack(1, cell);
    Py_DECREF(cell);
    return tuple;
}

int set_doc(PyObject *self, PyObject *value, void *)
{
    Py_XSETREF(as_function(self)->doc, Py_NewRef(value ? value : Py_None));
    return 0;
}

// inspect.Signature of the parameters, built once on first use.
PyObject *make_signature(Function *fn)
{
    PyObject *inspect = PyImport_ImportModule("inspect");
    if (!inspect)
        return nullptr;
    PyObject *parameter = PyObject_GetAttrString(inspect, "Parameter");
    PyObject *signature_type = PyObject_GetAttrString(inspect, "Signature");
    Py_DECREF(inspect);
    PyObject *list = PyList_New(0);
    PyObject *defaults = Py_XNewRef(fn->defaults);
    PyObject *result = nullptr;
    if (!parameter || !signature_type || !list)
        goto done;
    {
        auto add = [&](const char *name, const char *kind, PyObject *def) -> bool {
            PyObject *kind_value = PyObject_GetAttrString(parameter, kind);
            if (!kind_value)
                return false;
            PyObject *kwargs = def ? Py_BuildValue("{s:O}", "default", def) : nullptr;
            PyObject *args = Py_BuildValue("(sO)", name, kind_value);
            Py_DECREF(kind_value);
            PyObject *param = args && (kwargs || !def) ? PyObject_Call(parameter, args, kwargs) : nullptr;
            Py_XDECREF(args);
            Py_XDECREF(kwargs);
            bool ok = param && PyList_Append(list, param) == 0;
            Py_XDECREF(param);
            return ok;
        };
        const FunctionDef &def = *fn->def;
        if (def.varargs) {
            if (!add("args", "VAR_POSITIONAL", nullptr) || !add("kwargs", "VAR_KEYWORD", nullptr))
                goto done;
        }
        int required = def.required_count();
        for (int i = 0; i < def.params.count; i++) {
            // Held by `defaults` while inspect's Python code runs.
            PyObject *default_value = i >= required && defaults ? PyTuple_GET_ITEM(defaults, i - required) : nullptr;
            if (!add(def.params.names[i], "POSITIONAL_OR_KEYWORD", default_value))
                goto done;
        }
        result = PyObject_CallOneArg(signature_type, list);
    }
done:
    Py_XDECREF(defaults);
    Py_XDECREF(parameter);
    Py_XDECREF(signature_type);
    Py_XDECREF(list);
    return result;
}

PyObject *get_signature(PyObject *self, void *)
{
    Function *fn = as_function(self);
    if (fn->signature)
        return Py_NewRef(fn->signature);
    // Made into a local: inspect's Python code may ask for it meanwhile.
    PyObject *signature = make_signature(fn);
    if (signature && !fn->signature)
        fn->signature = Py_NewRef(signature);
    return signature;
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__module__", get_module, nullptr, nullptr, nullptr},
    {"__defaults__", get_defaults, nullptr, nullptr, nullptr},
    {"__signature__", get_signature, nullptr, nullptr, nullptr},
    {"__closure__", get_closure, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

} // namespace

PyTypeObject FunctionType = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "c_sdk.function",
    .tp_basicsize = sizeof(Function),
    .tp_dealloc = function_dealloc,
    .tp_vectorcall_offset = offsetof(Function, vectorcall),
    .tp_repr = function_repr,
    .tp_call = PyVectorcall_Call,
    .tp_getattro = PyObject_GenericGetAttr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_traverse = function_traverse,
    .tp_clear = function_clear,
    .tp_weaklistoffset = offsetof(Function, weakrefs),
    .tp_getset = function_getset,
    .tp_descr_get = function_descr_get,
    .tp_dictoffset = offsetof(Function, dict),
};

int ready_function_type() { return PyType_Ready(&FunctionType); }

} // namespace c_sdk
