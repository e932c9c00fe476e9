// The dict-like record classes QuoteItemLikeDict2, TickLikeDict2, BarLikeDict2
// and ObjectLikeDict2: plain Python classes with one slot, `data`, holding a
// mapping that every item and attribute access reads and writes. One
// definition of the methods serves all four; each class gets its own function
// objects, named after it.
#include "../module/arguments.hpp"
#include "../module/globals.hpp"
#include "../module/tables.hpp"

#include <string_view>

#include <structmember.h>

namespace c_sdk {

namespace {

constexpr int max_properties = 16;

struct RecordClass {
    const char *name;
    std::initializer_list<const char *> methods; // in definition order
    std::initializer_list<const char *> properties;
    bool writable_properties;
    PyObject *type = nullptr;
    Py_ssize_t data_offset = 0;
    // The class's own property objects and the keys they read, and its
    // __getitem__, for the lookups below.
    PyObject *property_objects[max_properties] = {};
    PyObject *property_keys[max_properties] = {};
    PyObject *getitem_function = nullptr;
};

RecordClass quote_item{"QuoteItemLikeDict2",
                       {"__init__", "__getitem__", "__setitem__", "__getattr__", "__setattr__", "__str__", "__repr__"},
                       {"bid_p", "bid_v", "ask_p", "ask_v"},
                       false};
RecordClass tick{"TickLikeDict2",
                 {"__init__", "__getitem__", "__setitem__", "__getattr__", "__setattr__", "__str__", "__repr__"},
                 {"quotes", "symbol", "created_at", "price", "open", "high", "low", "cum_volume", "cum_amount",
                  "cum_position", "last_amount", "last_volume", "trade_type", "receive_local_time"},
                 true};
RecordClass bar{"BarLikeDict2",
                {"__init__", "__getitem__", "__setitem__", "__contains__", "__getattr__", "__setattr__", "__str__",
                 "__repr__"},
                {"symbol", "eob", "bob", "open", "close", "high", "low", "volume", "amount", "pre_close", "position",
                 "frequency", "receive_local_time"},
                true};
RecordClass object_like{"ObjectLikeDict2",
                        {"__init__", "__getitem__", "__getattr__", "__setitem__", "__setattr__", "__str__",
                         "__repr__"},
                        {},
                        false};

RecordClass *const record_classes[] = {&quote_item, &tick, &bar, &object_like};

// What the `data` slot of an instance holds (borrowed; null when empty).
PyObject *slot_value(const RecordClass &record, PyObject *self)
{
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + record.data_offset);
}

// The wrapped mapping of `self` (new reference). An instance's slot is read
// directly, so an empty slot fails at once instead of recursing through
// __getattr__; any other object is asked for its attribute `data`.
PyObject *data_of(Function *fn, PyObject *self)
{
    const RecordClass *record = static_cast<const RecordClass *>(fn->target);
    if (!PyObject_TypeCheck(self, reinterpret_cast<PyTypeObject *>(record->type)))
        return PyObject_GetAttr(self, names.data);
    PyObject *data = slot_value(*record, self);
    if (!data) {
        PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute 'data' (its data slot is empty)",
                     Py_TYPE(self)->tp_name);
        return nullptr;
    }
    return Py_NewRef(data);
}

// data.get(key)
PyObject *get_from(PyObject *data, PyObject *key)
{
    if (PyDict_CheckExact(data)) {
        PyObject *value;
        if (PyDict_GetItemRef(data, key, &value) < 0)
            return nullptr;
        return value ? value : Py_NewRef(Py_None);
    }
    return PyObject_CallMethodOneArg(data, names.get, key);
}

template <int N>
struct Bound {
    PyObject *slots[N];
    PyObject *const *args;
};

template <int N>
bool bind(Function *fn, PyObject *const *args, size_t nargsf, PyObject *kwnames, Bound<N> &bound)
{
    return bind_arguments(fn, args, nargsf, kwnames, bound.slots, bound.args);
}

PyObject *finish(Function *fn, PyObject *result) { return result ? result : fail(fn); }

PyObject *none_or_fail(Function *fn, int status)
{
    if (status < 0)
        return fail(fn);
    Py_RETURN_NONE;
}

// data.get(<key>) for self, where the key is args[1] or the function's name.
PyObject *read(Function *fn, PyObject *self, PyObject *key)
{
    PyObject *data = data_of(fn, self);
    if (!data)
        return fail(fn);
    PyObject *value = get_from(data, key);
    Py_DECREF(data);
    return finish(fn, value);
}

PyObject *write(Function *fn, PyObject *self, PyObject *key, PyObject *value)
{
    PyObject *data = data_of(fn, self);
    if (!data)
        return fail(fn);
    int status = PyObject_SetItem(data, key, value);
    Py_DECREF(data);
    return none_or_fail(fn, status);
}

PyObject *getitem(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Function *fn = as_function(self);
    Bound<2> b;
    if (!bind(fn, args, nargsf, kwnames, b))
        return fail(fn);
    return read(fn, b.args[0], b.args[1]);
}

PyObject *setitem(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Function *fn = as_function(self);
    Bound<3> b;
    if (!bind(fn, args, nargsf, kwnames, b))
        return fail(fn);
    return write(fn, b.args[0], b.args[1], b.args[2]);
}

PyObject *property_get(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Function *fn = as_function(self);
    Bound<1> b;
    if (!bind(fn, args, nargsf, kwnames, b))
        return fail(fn);
    return read(fn, b.args[0], fn->name);
}

PyObject *property_set(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Function *fn = as_function(self);
    Bound<2> b;
    if (!bind(fn, args, nargsf, kwnames, b))
        return fail(fn);
    return write(fn, b.args[0], fn->name, b.args[1]);
}

PyObject *init(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Function *fn = as_function(self);
    Bound<2> b;
    if (!bind(fn, args, nargsf, kwnames, b))
        return fail(fn);
    return none_or_fail(fn, PyObject_SetAttr(b.args[0], names.data, b.args[1]));
}

PyObject *setattr(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Function *fn = as_function(self);
    Bound<3> b;
    if (!bind(fn, args, nargsf, kwnames, b))
        return fail(fn);
    PyObject *record = b.args[0], *item = b.args[1], *value = b.args[2];
    if (!PyUnicode_Check(item) || PyUnicode_CompareWithASCIIString(item, "data") != 0)
        return write(fn, record, item, value);
    // super(<class>, self).__setattr__(item, value)
    PyObject *type = static_cast<const RecordClass *>(fn->target)->type;
    if (Py_IS_TYPE(record, reinterpret_cast<PyTypeObject *>(type)))
        return none_or_fail(fn, PyObject_GenericSetAttr(record, item, value));
    PyObject *super = PyObject_CallFunctionObjArgs(builtin_super, type, record, nullptr);
    PyObject *result = super ? PyObject_CallMethod(super, "__setattr__", "OO", item, value) : nullptr;
    Py_XDECREF(super);
    return finish(fn, result);
}

PyObject *contains(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    Function *fn = as_function(self);
    Bound<2> b;
    if (!bind(fn, args, nargsf, kwnames, b))
        return fail(fn);
    PyObject *data = data_of(fn, b.args[0]);
    if (!data)
        return fail(fn);
    int found = PySequence_Contains(data, b.args[1]);
    Py_DECREF(data);
    if (found < 0)
        return fail(fn);
    return PyBool_FromLong(found);
}

// self.data.__str__() / self.data.__repr__()
PyObject *call_on_data(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames, const char *method)
{
    Function *fn = as_function(self);
    Bound<1> b;
    if (!bind(fn, args, nargsf, kwnames, b))
        return fail(fn);
    PyObject *data = data_of(fn, b.args[0]);
    PyObject *result = data ? PyObject_CallMethod(data, method, nullptr) : nullptr;
    Py_XDECREF(data);
    return finish(fn, result);
}

PyObject *str(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    return call_on_data(self, args, nargsf, kwnames, "__str__");
}

PyObject *repr(PyObject *self, PyObject *const *args, size_t nargsf, PyObject *kwnames)
{
    return call_on_data(self, args, nargsf, kwnames, "__repr__");
}

const FunctionDef methods[] = {
    {.name = "__init__", .call = init, .params = {"self", "data"}},
    {.name = "__getitem__", .call = getitem, .params = {"self", "item"}},
    {.name = "__setitem__", .call = setitem, .params = {"self", "item", "value"}},
    {.name = "__contains__", .call = contains, .params = {"self", "key"}},
    {.name = "__getattr__", .call = getitem, .params = {"self", "item"}},
    {.name = "__setattr__", .call = setattr, .params = {"self", "item", "value"}},
    {.name = "__str__", .call = str, .params = {"self"}},
    {.name = "__repr__", .call = repr, .params = {"self"}},
};
const FunctionDef getter = {.name = "getter", .call = property_get, .params = {"self"}};
const FunctionDef setter = {.name = "setter", .call = property_set, .params = {"self", "value"}};

const FunctionDef *method_named(std::string_view name)
{
    for (const FunctionDef &def : methods)
        if (name == def.name)
            return &def;
    return nullptr;
}

// A new function for `record`, named `name`, with __qualname__ "<class>.<name>".
PyObject *record_function(const FunctionDef &def, RecordClass &record, const char *name)
{
    PyObject *name_object = PyUnicode_InternFromString(name);
    PyObject *qualname = PyUnicode_FromFormat("%s.%s", record.name, name);
    PyObject *function =
        name_object && qualname ? new_function(def, qualname, &record, nullptr, name_object) : nullptr;
    Py_XDECREF(name_object);
    Py_XDECREF(qualname);
    return function;
}

int fill_namespace(PyObject *ns, RecordClass &record)
{
    if (store(ns, "__module__", Py_NewRef(names.module_name)) < 0 ||
        store(ns, "__qualname__", PyUnicode_FromString(record.name)) < 0 ||
        store(ns, "__slots__", Py_BuildValue("[s]", "data")) < 0)
        return -1;
    for (const char *name : record.methods)
        if (store(ns, name, record_function(*method_named(name), record, name)) < 0)
            return -1;
    for (const char *name : record.properties) {
        PyObject *get = record_function(getter, record, name);
        PyObject *set = record.writable_properties && get ? record_function(setter, record, name) : nullptr;
        PyObject *property = get && (set || !record.writable_properties)
                                 ? PyObject_CallFunctionObjArgs(builtin_property, get, set, nullptr)
                                 : nullptr;
        Py_XDECREF(get);
        Py_XDECREF(set);
        if (store(ns, name, property) < 0)
            return -1;
    }
    // Not iterable: without this, iteration and `in` would call __getitem__
    // with 0, 1, 2, ... for ever, since a missing key reads as None.
    return PyDict_SetItemString(ns, "__iter__", Py_None);
}

// --- fast paths -----------------------------------------------------------
// The common reads and writes of an instance whose mapping is a dict, done
// in C with the same result as the interpreter's route through the class's
// __getattr__, __setattr__, properties and __getitem__. Anything else (other
// mappings, an empty slot, subclasses, names the class defines itself) takes
// the interpreter's own slot. Assigning a special method on the class makes
// the interpreter replace these slots with its own, so the class's Python-
// level behaviour always wins.

// The interpreter's slots for classes like these (the same for all four).
getattrofunc generic_getattro;
setattrofunc generic_setattro;
binaryfunc generic_subscript;

// The record class of `self` and its dict, when the fast paths apply.
const RecordClass *record_of(PyObject *self, PyObject *&data)
{
    for (const RecordClass *record : record_classes) {
        if (Py_IS_TYPE(self, reinterpret_cast<PyTypeObject *>(record->type))) {
            data = slot_value(*record, self);
            return data && PyDict_CheckExact(data) ? record : nullptr;
        }
    }
    return nullptr;
}

// The key an attribute read asks the mapping for: the name itself when the
// class has no such attribute (through __getattr__), a property's own key, or
// nullptr for anything the generic lookup must handle.
PyObject *key_for(const RecordClass &record, PyObject *self, PyObject *name)
{
    PyObject *attribute = _PyType_Lookup(Py_TYPE(self), name);
    if (!attribute)
        return name;
    for (int i = 0; i < max_properties && record.property_objects[i]; i++)
        if (attribute == record.property_objects[i])
            return record.property_keys[i];
    return nullptr;
}

PyObject *fast_getattro(PyObject *self, PyObject *name)
{
    PyObject *data;
    const RecordClass *record = PyUnicode_CheckExact(name) ? record_of(self, data) : nullptr;
    PyObject *key = record ? key_for(*record, self, name) : nullptr;
    if (!key)
        return generic_getattro(self, name);
    PyObject *value;
    if (PyDict_GetItemRef(data, key, &value) < 0)
        return nullptr;
    return value ? value : Py_NewRef(Py_None);
}

int fast_setattro(PyObject *self, PyObject *name, PyObject *value)
{
    PyObject *data;
    if (!value || !PyUnicode_CheckExact(name) || !record_of(self, data) ||
        PyUnicode_CompareWithASCIIString(name, "data") == 0)
        return generic_setattro(self, name, value);
    return PyDict_SetItem(data, name, value);
}

PyObject *fast_subscript(PyObject *self, PyObject *key)
{
    PyObject *data;
    const RecordClass *record = record_of(self, data);
    if (!record)
        return generic_subscript(self, key);
    PyObject *value;
    if (PyDict_GetItemRef(data, key, &value) < 0)
        return fail(as_function(record->getitem_function)); // an unhashable key, reported as __getitem__ would
    return value ? value : Py_NewRef(Py_None);
}

void install_fast_paths(PyObject *type_object)
{
    PyTypeObject *type = reinterpret_cast<PyTypeObject *>(type_object);
    if (type->tp_getattro != fast_getattro) {
        generic_getattro = type->tp_getattro;
        generic_setattro = type->tp_setattro;
        generic_subscript = type->tp_as_mapping->mp_subscript;
    }
    type->tp_getattro = fast_getattro;
    type->tp_setattro = fast_setattro;
    type->tp_as_mapping->mp_subscript = fast_subscript;
    PyType_Modified(type);
}

int remember_members(RecordClass &record)
{
    PyObject *dict = reinterpret_cast<PyTypeObject *>(record.type)->tp_dict;
    int i = 0;
    for (const char *name : record.properties) {
        PyObject *key = PyUnicode_InternFromString(name);
        PyObject *property = key ? PyDict_GetItemWithError(dict, key) : nullptr;
        if (!property) {
            Py_XDECREF(key);
            return -1;
        }
        Py_XSETREF(record.property_keys[i], key);
        Py_XSETREF(record.property_objects[i], Py_NewRef(property));
        i++;
    }
    PyObject *getitem = PyDict_GetItemString(dict, "__getitem__");
    if (!getitem)
        return -1;
    Py_XSETREF(record.getitem_function, Py_NewRef(getitem));
    return 0;
}

PyObject *make_class(RecordClass &record)
{
    PyObject *ns = PyDict_New();
    if (!ns || fill_namespace(ns, record) < 0) {
        Py_XDECREF(ns);
        return nullptr;
    }
    PyObject *type = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "s(O)O", record.name,
                                           builtin_object, ns);
    Py_DECREF(ns);
    if (!type)
        return nullptr;
    PyObject *slot = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject *>(type)->tp_dict, names.data);
    if (!slot || !Py_IS_TYPE(slot, &PyMemberDescr_Type)) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_SystemError, "%s has no data slot", record.name);
        Py_DECREF(type);
        return nullptr;
    }
    record.data_offset = reinterpret_cast<PyMemberDescrObject *>(slot)->d_member->offset;
    Py_XSETREF(record.type, Py_NewRef(type));
    if (remember_members(record) < 0) {
        Py_DECREF(type);
        return nullptr;
    }
    return type;
}

} // namespace

int add_record_classes(PyObject *ns)
{
    for (RecordClass *record : record_classes) {
        PyObject *type = make_class(*record);
        if (!type)
            return -1;
        install_fast_paths(type);
        if (store(ns, record->name, type) < 0)
            return -1;
    }
    return 0;
}

} // namespace c_sdk
