// Start-up of the c_sdk module: one module object per process, built once by
// multi-phase initialisation.
#include "function.hpp"
#include "globals.hpp"
#include "tables.hpp"

#include <cstdint>

namespace c_sdk {

namespace {

// Stays -1 until the first create call, then holds that interpreter's id for good. A failed
// start-up does not reset it, so a retry must come from the same interpreter.
int64_t first_interpreter = -1;
PyObject *the_module; // strong reference while the module lives

// Returns 0 when the attribute was copied or skipped, and -1 with an exception set otherwise. A
// spec without the attribute is no error, so a minimal spec object still works. none_skips serves
// __path__: a spec has None there for a plain module, and a module that has __path__ at all counts
// as a package.
int copy_spec_attribute(PyObject *spec, const char *from, PyObject *module, const char *to, bool none_skips)
{
    PyObject *value = PyObject_GetAttrString(spec, from);
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return -1;
        PyErr_Clear();
        return 0;
    }
    int status = none_skips && value == Py_None ? 0 : PyObject_SetAttrString(module, to, value);
    Py_DECREF(value);
    return status;
}

PyObject *create(PyObject *spec, PyModuleDef *)
{
    // Checked before the_module is handed out, so a second interpreter gets ImportError and never
    // an object that belongs to the first.
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (first_interpreter == -1) {
        if (id == -1)
            return nullptr;
        first_interpreter = id;
    } else if (id != first_interpreter) {
        PyErr_SetString(PyExc_ImportError, "Interpreter change detected - this module can only be loaded into "
                                           "one interpreter per process.");
        return nullptr;
    }
    // A repeated load gets the same object with a new reference. exec then finds the_module ==
    // module and returns 0 without running the body again.
    if (the_module)
        return Py_NewRef(the_module);

    PyObject *name = PyObject_GetAttrString(spec, "name");
    if (!name)
        return nullptr;
    PyObject *module = PyModule_NewObject(name);
    Py_DECREF(name);
    if (!module)
        return nullptr;
    if (copy_spec_attribute(spec, "loader", module, "__loader__", false) < 0 ||
        copy_spec_attribute(spec, "origin", module, "__file__", false) < 0 ||
        copy_spec_attribute(spec, "parent", module, "__package__", false) < 0 ||
        copy_spec_attribute(spec, "submodule_search_locations", module, "__path__", true) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}

// `from <module> import <name>`
PyObject *import_from(const char *module_name, PyObject *name)
{
    // A non-empty fromlist makes the import return the module named last in a dotted path: for
    // "kq.utils" it is kq.utils, while without it the top package kq would come back.
    PyObject *fromlist = PyTuple_Pack(1, name);
    if (!fromlist)
        return nullptr;
    PyObject *module = PyImport_ImportModuleLevel(module_name, module_namespace, nullptr, fromlist, 0);
    Py_DECREF(fromlist);
    if (!module)
        return nullptr;
    PyObject *value = PyObject_GetAttr(module, name);
    if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        // The module table entry "<module's __name__>.<name>"; the table may
        // hold any object, with or without a str __name__.
        PyObject *own_name = PyObject_GetAttrString(module, "__name__");
        PyObject *full_name = own_name && PyUnicode_Check(own_name)
                                  ? PyUnicode_FromFormat("%U.%U", own_name, name)
                                  : nullptr;
        Py_XDECREF(own_name);
        // 1 means the table supplied value, 0 that the entry is absent, -1 that the lookup itself
        // failed. Only 0 becomes ImportError; -1 keeps its own exception. When no full name could
        // be built, found stays 0 and a pending error is replaced by the ImportError.
        int found = 0;
        if (full_name) {
            found = PyDict_GetItemRef(PyImport_GetModuleDict(), full_name, &value);
            Py_DECREF(full_name);
        }
        if (found == 0) {
            PyErr_Clear();
            PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
        }
    }
    Py_DECREF(module);
    return value;
}

// Creates each function and binds it; adapted bindings are bound as what the
// module global adapt_to_python3 returns for them.
int add_functions(PyObject *ns, Functions functions)
{
    for (const FunctionDef &def : functions) {
        // Not interned: interning a name costs more than making it, and
        // nothing compares these names by identity (a lookup of an equal
        // str finds the entry).
        PyObject *name = ascii_text(def.name);
        PyObject *function = name ? new_binding(def, the_module, name) : nullptr;
        if (!function) {
            Py_XDECREF(name);
            return -1;
        }
        // The adapter is looked up anew for each adapted entry, so adapt_to_python3 has to be
        // bound before the first table that contains one.
        if (def.adapted) {
            PyObject *adapter = lookup_global(names.adapt_to_python3);
            PyObject *wrapper = adapter ? PyObject_CallOneArg(adapter, function) : nullptr;
            Py_XDECREF(adapter);
            // Drops the plain function and puts the wrapper in its place. If the adapter was
            // missing or raised, function is now null, and store below turns that into -1 with the
            // exception still set.
            Py_SETREF(function, wrapper);
        }
        // store takes over the reference to function even when it fails, so only name is released
        // here.
        int status = store(ns, name, function);
        Py_DECREF(name);
        if (status < 0)
            return -1;
    }
    return 0;
}

// The module body. Returns the number of the failing statement, or 0.
int run_body(PyObject *ns)
{
    // Counts the statement being attempted, and step advances it only on success. If importing
    // platform fails, functools has already moved it from 1 to 2, so 2 is returned; a failure in
    // callback_bindings gives 12.
    int statement = 1;
    auto step = [&](int status) {
        if (status < 0)
            return false;
        statement++;
        return true;
    };
    const Functions bindings[] = {
        callback_bindings,  error_text_bindings,  connection_bindings,      run_loop_bindings,
        backtest_bindings,  message_bus_bindings, quote_bindings,           history_bindings,
        order_bindings,     algo_order_bindings,  credit_ipo_option_bindings, instrument_bindings,
        calendar_bindings,  equity_bindings,      reference_data_bindings,  parameter_pool_bindings,
    };
    // The && chain stops at the first failure, which leaves the counter on that statement and runs
    // nothing after it.
    bool ok = step(store(ns, "functools", PyImport_ImportModule("functools"))) &&
              step(store(ns, names.platform, PyImport_ImportModule("platform"))) &&
              step(store(ns, names.CSDK_OPERATE_SUCCESS, import_from("kq.constant", names.CSDK_OPERATE_SUCCESS))) &&
              step(store(ns, names.kqsdklogger, import_from("kq.utils", names.kqsdklogger))) &&
              step(PyDict_SetItem(ns, names.IS_PY2, Py_False)) && step(PyDict_SetItem(ns, names.IS_PY3, Py_True)) &&
              step(add_record_classes(ns)) && step(add_functions(ns, probe_functions)) &&
              step(add_functions(ns, adapter_functions)) && step(add_functions(ns, status_functions));
    if (ok) {
        PyObject *c_status_fail = PyDict_GetItemString(ns, "c_status_fail");
        ok = step(c_status_fail ? set_status_defaults(c_status_fail) : -1);
    }
    for (Functions family : bindings)
        ok = ok && step(add_functions(ns, family));
    ok = ok && step(store(ns, "__test__", PyDict_New())) && step(add_entry_points(ns));
    return ok ? 0 : statement;
}

int exec(PyObject *module)
{
    if (the_module) {
        if (the_module == module)
            return 0;
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'c_sdk' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    // Set before the body runs because add_functions passes the_module to new_binding as the self
    // of the built-in functions.
    the_module = Py_NewRef(module);
    // Held on its own: functions made before a failed start-up may still run
    // and look names up in it.
    Py_XSETREF(module_namespace, Py_XNewRef(PyModule_GetDict(module)));
    // Stays 0 for a failure ahead of the module body, so the traceback entry tells set-up errors
    // apart from numbered body statements.
    int statement = 0;
    bool named = false;
    if (!builtins)
        builtins = PyImport_ImportModule("builtins");
    if (!module_namespace || !builtins || PyDict_SetItemString(module_namespace, "__builtins__", builtins) < 0)
        goto failed;
    {
        // The top byte is the major version and the next one the minor: 0x030D01F0 gives 3 and 13.
        // Lower bytes are ignored, so a different micro release does not warn. The warning ends
        // start-up only when warning filters turn it into an exception.
        unsigned long runtime = Py_Version;
        int major = static_cast<int>(runtime >> 24), minor = static_cast<int>((runtime >> 16) & 0xff);
        if ((major != PY_MAJOR_VERSION || minor != PY_MINOR_VERSION) &&
            PyErr_WarnFormat(PyExc_RuntimeWarning, 1,
                             "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                             PY_MAJOR_VERSION, PY_MINOR_VERSION, "c_sdk", "does not match", major, minor) < 0)
            goto failed;
    }
    // Has to come before the code below, which uses names.module_name and the other names as keys.
    if (intern_names() < 0)
        goto failed;
    named = true;
    {
        // Makes the module reachable as "c_sdk" even if it was imported under a longer name. An
        // entry already present is left alone, whatever object it holds.
        PyObject *modules = PyImport_GetModuleDict();
        PyObject *existing;
        int found = PyDict_GetItemRef(modules, names.module_name, &existing);
        Py_XDECREF(existing);
        if (found < 0 || (found == 0 && PyDict_SetItem(modules, names.module_name, module) < 0))
            goto failed;
    }
    {
        // Slots filled by an earlier failed start-up are kept, so a retry looks up only those
        // still null.
        PyObject **slots[] = {&builtin_object, &builtin_property, &builtin_super};
        const char *wanted[] = {"object", "property", "super"};
        for (int i = 0; i < 3; i++) {
            if (*slots[i])
                continue;
            PyObject *name = ascii_name(wanted[i]);
            *slots[i] = name ? lookup_global(name) : nullptr;
            Py_XDECREF(name);
            if (!*slots[i])
                goto failed;
        }
    }
    // The type must be ready before the body creates function objects from it. statement is
    // assigned only once that has succeeded.
    if (ready_function_type() < 0 || (statement = run_body(module_namespace)) != 0)
        goto failed;
    return 0;

failed:
    if (named) {
        PyObject *code = traceback_code("init c_sdk", statement);
        add_traceback_entry(code);
        Py_XDECREF(code);
    }
    // Lets a later import create a fresh module and try again; otherwise exec would refuse it as
    // already imported. module_namespace is kept on purpose, as noted above.
    Py_CLEAR(the_module);
    if (!PyErr_Occurred())
        PyErr_SetString(PyExc_ImportError, "init c_sdk");
    return -1;
}

PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void *>(create)},
    {Py_mod_exec, reinterpret_cast<void *>(exec)},
    {0, nullptr},
};

// All state lives in process-wide variables, so no per-module memory is requested. The size is 0
// and not -1 because multi-phase initialisation rejects a negative size.
PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "c_sdk",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = slots,
};

} // namespace

} // namespace c_sdk

// Hands back the definition, not a module: the import system then calls create and exec through
// the slots.
PyMODINIT_FUNC PyInit_c_sdk(void) { return PyModuleDef_Init(&c_sdk::definition); }
