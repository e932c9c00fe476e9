// The dict-like record classes QuoteItemLikeDict2, TickLikeDict2, BarLikeDict2
// and ObjectLikeDict2: plain Python classes with one slot, `data`, holding a
// mapping that every item and attribute access reads and writes through
// `self.data`. One definition of the methods serves all four; each class gets
// its own function objects, named after it.
#include "../module/arguments.hpp"
#include "../module/globals.hpp"
#include "../module/tables.hpp"

#include <cstdint>
#include <string_view>
#include <utility>

#include <structmember.h>

namespace c_sdk {

namespace {

constexpr int max_properties = 16;
constexpr int route_bits = 6; // 64 remembered attribute names per class

// How the exact class answers an attribute read on its instances.
enum class Route : unsigned char {
    generic,  // the interpreter's own lookup decides
    mapping,  // the class has no such attribute: __getattr__, that is data.get(name)
    property, // the class's own property getter for that name: data.get(name)
};

// One remembered answer, valid while the class's version tag is `version`
// (the interpreter gives a class a new tag whenever its namespace, bases or
// slots change, and never hands out a tag twice).
struct RouteEntry {
    unsigned int version = 0;
    Route route = Route::generic;
    PyObject *name = nullptr;     // strong
    PyObject *property = nullptr; // strong; Route::property only
    PyObject *getter = nullptr;   // the getter the property held; RecordClass::getters keeps it alive
};

struct RecordClass {
    const char *name;
    std::initializer_list<const char *> methods; // in definition order
    std::initializer_list<const char *> properties;
    bool writable_properties;
    PyObject *type = nullptr;
    Py_ssize_t data_offset = 0;
    PyObject *data_slot = nullptr; // the class's member descriptor for `data`
    PyObject *getattr_function = nullptr;
    PyObject *getitem_function = nullptr;
    PyObject *setattr_function = nullptr;
    PyObject *getters[max_properties] = {}; // every property getter made for the class
    // The interpreter's own slots for the class, which the fast paths hand
    // everything else to.
    getattrofunc generic_getattro = nullptr;
    setattrofunc generic_setattro = nullptr;
    binaryfunc generic_subscript = nullptr;
    // The version tag at which `self.data` was last seen to read the slot.
    unsigned int slot_version = 0;
    RouteEntry routes[1 << route_bits];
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

// Set once at start-up.
PyObject *getattr_name;         // "__getattr__"
PyObject *getattribute_name;    // "__getattribute__"
PyObject *getitem_name;         // "__getitem__"
PyObject *setattr_name;         // "__setattr__"
PyObject *object_getattribute;  // object.__getattribute__
Py_ssize_t property_fget_offset = -1; // where a property keeps its getter; -1: unknown

PyTypeObject *type_of(const RecordClass &record) { return reinterpret_cast<PyTypeObject *>(record.type); }

RecordClass &record_of(Function *fn) { return *static_cast<RecordClass *>(const_cast<void *>(fn->target)); }

// What the `data` slot of an instance of the class or a subclass holds
// (borrowed; null when empty).
PyObject *slot_value(const RecordClass &record, PyObject *self)
{
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(self) + record.data_offset);
}

// True when `self.data`, for an instance of `type`, reads the record class's
// slot: the class's own descriptor, reached through object.__getattribute__.
// Runs no Python code.
bool data_lookup_is_slot(const RecordClass &record, PyTypeObject *type)
{
    return PyType_IsSubtype(type, type_of(record)) && _PyType_Lookup(type, names.data) == record.data_slot &&
           _PyType_Lookup(type, getattribute_name) == object_getattribute;
}

[[gnu::noinline]] bool recheck_slot(RecordClass &record)
{
    PyTypeObject *type = type_of(record);
    if (!PyUnstable_Type_AssignVersionTag(type) || !data_lookup_is_slot(record, type))
        return false;
    record.slot_version = type->tp_version_tag;
    return true;
}

// data_lookup_is_slot for the exact class, remembered for its version tag.
inline bool data_is_slot(RecordClass &record)
{
    unsigned int version = type_of(record)->tp_version_tag;
    return (version == record.slot_version && version != 0) || recheck_slot(record);
}

// The wrapped mapping of `self`, that is `self.data` (new reference). Where
// that is the slot, the slot is read directly, so that an empty slot fails at
// once instead of recursing through the class's own __getattr__.
PyObject *data_of(Function *fn, PyObject *self)
{
    RecordClass &record = record_of(fn);
    PyTypeObject *type = Py_TYPE(self);
    if (type == type_of(record) ? data_is_slot(record) : data_lookup_is_slot(record, type)) {
        if (PyObject *data = slot_value(record, self))
            return Py_NewRef(data);
        if (_PyType_Lookup(type, getattr_name) == record.getattr_function) {
            PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute 'data' (its data slot is empty)",
                         type->tp_name);
            return nullptr;
        }
    }
    return PyObject_GetAttr(self, names.data);
}

// data.get(key) for an exact dict: a new reference, or null with an
// exception set. The dict is held across the lookup: a key's __hash__ or
// __eq__ may rebind the record's data and drop the last other reference to
// it. A str key's hash, once computed, is kept in the str, so the common case
// skips hashing. Nothing is passed by address, so that callers keep no stack
// slot and hand their other cases on as tail calls.
inline PyObject *dict_get(PyObject *data, PyObject *key)
{
    Py_INCREF(data);
    Py_hash_t hash = PyUnicode_CheckExact(key) ? reinterpret_cast<PyASCIIObject *>(key)->hash : -1;
    if (hash == -1)
        hash = PyObject_Hash(key);
    PyObject *found = hash == -1 ? nullptr : _PyDict_GetItem_KnownHash(data, key, hash);
    PyObject *value = found ? Py_NewRef(found) : nullptr; // taken while the held dict keeps it
    Py_DECREF(data); // freeing a dict goes through the interpreter's trashcan: depth-bounded
    if (found || PyErr_Occurred())
        return value;
    return Py_NewRef(Py_None);
}

// data.get(key); the caller holds `data`.
PyObject *get_from(PyObject *data, PyObject *key)
{
    if (PyDict_CheckExact(data))
        return dict_get(data, key);
    return PyObject_CallMethodOneArg(data, names.get, key);
}

// `item == "data"` as __setattr__ compares it: any str equal to "data".
bool names_the_slot(PyObject *item)
{
    return item == names.data ||
           (PyUnicode_Check(item) && PyUnicode_GET_LENGTH(item) == 4 && PyUnicode_EqualToUTF8(item, "data"));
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

// self.data.get(key)
PyObject *read(Function *fn, PyObject *self, PyObject *key)
{
    PyObject *data = data_of(fn, self);
    if (!data)
        return fail(fn);
    PyObject *value = get_from(data, key);
    Py_DECREF(data);
    return finish(fn, value);
}

// self.data[key] = value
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
    if (!names_the_slot(item))
        return write(fn, record, item, value);
    // super(<class>, self).__setattr__(item, value)
    PyObject *type = record_of(fn).type;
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
const FunctionDef getter_def = {.name = "getter", .call = property_get, .params = {"self"}};
const FunctionDef setter_def = {.name = "setter", .call = property_set, .params = {"self", "value"}};

const FunctionDef *method_named(std::string_view name)
{
    for (const FunctionDef &def : methods)
        if (name == def.name)
            return &def;
    return nullptr;
}

// A new function for `record`, named `name` (the str of `text` that is also
// its key in the class namespace), with __qualname__ "<class>.<text>".
PyObject *record_function(const FunctionDef &def, RecordClass &record, const char *text, PyObject *name)
{
    PyObject *qualname = ascii_text(record.name, ".", text);
    PyObject *function = qualname ? new_function(def, name, qualname, &record) : nullptr;
    Py_XDECREF(qualname);
    return function;
}

// The property `name`: a getter, and a setter when the class's properties
// are writable.
PyObject *record_property(RecordClass &record, const char *text, PyObject *name, int index)
{
    if (index == max_properties) {
        PyErr_Format(PyExc_SystemError, "%s has more than %d properties", record.name, max_properties);
        return nullptr;
    }
    PyObject *get = record_function(getter_def, record, text, name);
    PyObject *set = record.writable_properties && get ? record_function(setter_def, record, text, name) : nullptr;
    PyObject *property = nullptr;
    if (get && (set || !record.writable_properties)) {
        PyObject *args[] = {get, set};
        property = PyObject_Vectorcall(builtin_property, args, set ? 2 : 1, nullptr);
    }
    if (get)
        Py_XSETREF(record.getters[index], Py_NewRef(get));
    Py_XDECREF(get);
    Py_XDECREF(set);
    return property;
}

int fill_namespace(PyObject *ns, RecordClass &record)
{
    if (store(ns, "__module__", Py_NewRef(names.module_name)) < 0 ||
        store(ns, "__qualname__", ascii_text(record.name)) < 0 ||
        store(ns, "__slots__", Py_BuildValue("[s]", "data")) < 0)
        return -1;
    // Each name is made once, as the key and as the function's __name__; not
    // interned (see own_getter).
    auto add = [ns](const char *text, auto make) {
        PyObject *name = ascii_text(text);
        int status = name ? store(ns, name, make(name)) : -1;
        Py_XDECREF(name);
        return status;
    };
    for (const char *method : record.methods)
        if (add(method, [&](PyObject *name) { return record_function(*method_named(method), record, method, name); }) < 0)
            return -1;
    int index = 0;
    for (const char *property : record.properties)
        if (add(property, [&](PyObject *name) { return record_property(record, property, name, index++); }) < 0)
            return -1;
    // Not iterable: without this, iteration and `in` would call __getitem__
    // with 0, 1, 2, ... for ever, since a missing key reads as None.
    return store(ns, "__iter__", Py_NewRef(Py_None));
}

// --- fast paths -----------------------------------------------------------
// Attribute reads and writes and item reads of an instance of the exact class
// whose mapping is a dict, done in C with the same result as the route
// through the class's __getattr__, __setattr__, properties and __getitem__.
// Anything else takes the interpreter's own slot, which calls those methods.
// Assigning __getattr__, __getattribute__, __setattr__, __delattr__ or
// __getitem__ on a class makes the interpreter replace these slots with its
// own; any other change to the class gives it a new version tag, on which
// the remembered answers below depend.

// The getter a property holds (borrowed from the property).
PyObject *property_fget(PyObject *property)
{
    return *reinterpret_cast<PyObject **>(reinterpret_cast<char *>(property) + property_fget_offset);
}

// The class's own getter for `name` when `attribute` is a property holding it.
PyObject *own_getter(const RecordClass &record, PyObject *attribute, PyObject *name)
{
    if (!Py_IS_TYPE(attribute, &PyProperty_Type) || property_fget_offset < 0)
        return nullptr;
    PyObject *fget = property_fget(attribute);
    if (!fget || !Py_IS_TYPE(fget, &FunctionType))
        return nullptr;
    Function *fn = as_function(fget);
    // The getter reads data.get(fn->name): the fast path reads it under
    // `name`, an equal str (the getter's name is not interned, so the text is
    // compared; this runs once per remembered name).
    return fn->def == &getter_def && fn->target == &record && PyUnicode_Compare(fn->name, name) == 0 ? fget
                                                                                                   : nullptr;
}

// Where `name` is remembered: by its hash (computed once for every name a
// program spells; an uncomputed one, -1, only shares the last entry).
size_t route_index(PyObject *name)
{
    return static_cast<size_t>(reinterpret_cast<PyASCIIObject *>(name)->hash) & ((1 << route_bits) - 1);
}

const RouteEntry *route_for(RecordClass &record, PyObject *self, PyObject *name);

// Empties `entry`, then releases what it held, which can run Python code
// (the property's getter, setter or doc may be the last reference to anything).
void forget(RouteEntry &entry)
{
    PyObject *name = entry.name, *property = entry.property;
    entry = RouteEntry{};
    Py_XDECREF(name);
    Py_XDECREF(property);
}

[[gnu::noinline]] const RouteEntry *resolve_route(RecordClass &record, PyObject *self, PyObject *name)
{
    if (!PyUnicode_CheckExact(name))
        return nullptr;
    RouteEntry &entry = record.routes[route_index(name)];
    if (entry.name) {
        forget(entry);
        return route_for(record, self, name); // Python code may have run: decide afresh
    }
    if (!data_is_slot(record))
        return nullptr;
    PyTypeObject *type = type_of(record);
    PyObject *attribute = _PyType_Lookup(type, name); // borrowed: nothing runs before it is held
    PyObject *getter = attribute ? own_getter(record, attribute, name) : nullptr;
    Route route = !attribute ? Route::mapping : getter ? Route::property : Route::generic;
    entry = {type->tp_version_tag, route, Py_NewRef(name), getter ? Py_NewRef(attribute) : nullptr, getter};
    return route == Route::generic ? nullptr : &entry;
}

// The remembered answer for reading attribute `name` of `self`, or null when
// the interpreter's lookup must decide. May run Python code when it replaces
// an entry.
inline const RouteEntry *route_for(RecordClass &record, PyObject *self, PyObject *name)
{
    PyTypeObject *type = type_of(record);
    if (!Py_IS_TYPE(self, type))
        return nullptr;
    const RouteEntry &entry = record.routes[route_index(name)];
    if (entry.version == type->tp_version_tag && entry.name == name) // only exact str names are remembered
        return entry.route == Route::generic ? nullptr : &entry;
    return resolve_route(record, self, name);
}

// The remembered answer for `name` while it holds as it stands, else null.
// Runs no code.
inline const RouteEntry *remembered_route(RecordClass &record, PyObject *self, PyObject *name)
{
    PyTypeObject *type = type_of(record);
    const RouteEntry &entry = record.routes[route_index(name)];
    return Py_IS_TYPE(self, type) && entry.version == type->tp_version_tag && entry.name == name &&
                   entry.route != Route::generic
               ? &entry
               : nullptr;
}

// The dict in the slot of `self` when the fast paths apply to it (borrowed
// from the slot).
inline PyObject *slot_dict(RecordClass &record, PyObject *self)
{
    if (!Py_IS_TYPE(self, type_of(record)) || !data_is_slot(record))
        return nullptr;
    PyObject *data = slot_value(record, self);
    return data && PyDict_CheckExact(data) ? data : nullptr;
}

// The read failed in the mapping: report it as the route would have.
[[gnu::noinline]] PyObject *attribute_read_failed(const RecordClass &record, PyObject *self, PyObject *name,
                                                   PyObject *getter)
{
    if (!getter)
        return fail(as_function(record.getattr_function));
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        return fail(as_function(getter));
    // A getter's AttributeError sends the interpreter on to __getattr__.
    PyErr_Clear();
    PyObject *args[] = {self, name};
    return PyObject_Vectorcall(record.getattr_function, args, 2, nullptr);
}

// Reads attribute `name` by the remembered answer `entry`; `otherwise` answers
// when there is none or it does not apply to this instance.
inline PyObject *read_by_route(RecordClass &record, PyObject *self, PyObject *name, const RouteEntry *entry,
                               getattrofunc otherwise)
{
    PyObject *data = entry ? slot_value(record, self) : nullptr; // borrowed: dict_get holds it
    if (!data || !PyDict_CheckExact(data) ||
        (entry->route == Route::property && property_fget(entry->property) != entry->getter))
        return otherwise(self, name);
    PyObject *getter = entry->getter; // kept alive by record.getters; the entry may change during the lookup
    PyObject *value = dict_get(data, name);
    return value ? value : attribute_read_failed(record, self, name, getter);
}

// Out of line, so that the read of a remembered name stays short: the
// answer decided afresh, or the interpreter's own lookup.
template <RecordClass &record>
[[gnu::noinline]] PyObject *record_getattro_other(PyObject *self, PyObject *name)
{
    return read_by_route(record, self, name, route_for(record, self, name), record.generic_getattro);
}

// The three fast paths start on a cache line. Where they happen to fall
// matters: on an AMD EPYC host, moving them by a few hundred bytes made a
// read cost 1.0x or 1.3x dict.get.
template <RecordClass &record>
[[gnu::aligned(64)]] PyObject *record_getattro(PyObject *self, PyObject *name)
{
    return read_by_route(record, self, name, remembered_route(record, self, name), record_getattro_other<record>);
}

[[gnu::noinline]] int setattr_failed(RecordClass &record)
{
    fail(as_function(record.setattr_function));
    return -1;
}

template <RecordClass &record>
[[gnu::aligned(64)]] int record_setattro(PyObject *self, PyObject *name, PyObject *value)
{
    PyObject *data = slot_dict(record, self);
    if (!data || !value || !PyUnicode_CheckExact(name) || names_the_slot(name))
        return record.generic_setattro(self, name, value);
    Py_INCREF(data); // a key's __eq__ may rebind the slot during the store
    int status = PyDict_SetItem(data, name, value);
    Py_DECREF(data);
    return status < 0 ? setattr_failed(record) : 0;
}

// An item read the fast path does not make: `data` (what slot_dict found) is
// not a dict, or the key is not a str. Hashing such a key can run any code,
// which may come back here without a Python frame between, so it is counted
// as the call of __getitem__ that this stands for.
[[gnu::noinline]] PyObject *subscript_other(RecordClass &record, PyObject *self, PyObject *key, PyObject *data)
{
    if (!data)
        return record.generic_subscript(self, key);
    PyThreadState *counted = enter_call_level();
    if (!counted)
        return fail(as_function(record.getitem_function));
    PyObject *value = dict_get(data, key);
    leave_call_level(counted);
    return value ? value : fail(as_function(record.getitem_function));
}

template <RecordClass &record>
[[gnu::aligned(64)]] PyObject *record_subscript(PyObject *self, PyObject *key)
{
    PyObject *data = slot_dict(record, self); // borrowed: dict_get holds it
    if (!data || !PyUnicode_CheckExact(key))
        return subscript_other(record, self, key, data);
    PyObject *value = dict_get(data, key);
    return value ? value : fail(as_function(record.getitem_function));
}

struct FastPaths {
    getattrofunc getattro;
    setattrofunc setattro;
    binaryfunc subscript;
};

template <RecordClass &record>
constexpr FastPaths fast_paths{record_getattro<record>, record_setattro<record>, record_subscript<record>};

void install_fast_paths(RecordClass &record, const FastPaths &fast)
{
    PyTypeObject *type = type_of(record);
    record.generic_getattro = type->tp_getattro;
    record.generic_setattro = type->tp_setattro;
    record.generic_subscript = type->tp_as_mapping->mp_subscript;
    type->tp_getattro = fast.getattro;
    type->tp_setattro = fast.setattro;
    type->tp_as_mapping->mp_subscript = fast.subscript;
    PyType_Modified(type);
}

// The class's own data slot descriptor and methods, for the paths above.
int remember_members(RecordClass &record)
{
    PyObject *dict = type_of(record)->tp_dict;
    PyObject *slot = PyDict_GetItemWithError(dict, names.data);
    if (!slot || !Py_IS_TYPE(slot, &PyMemberDescr_Type)) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_SystemError, "%s has no data slot", record.name);
        return -1;
    }
    record.data_offset = reinterpret_cast<PyMemberDescrObject *>(slot)->d_member->offset;
    Py_XSETREF(record.data_slot, Py_NewRef(slot));
    struct Member {
        PyObject **slot;
        PyObject *name;
    };
    const Member members[] = {{&record.getattr_function, getattr_name},
                              {&record.getitem_function, getitem_name},
                              {&record.setattr_function, setattr_name}};
    for (const Member &member : members) {
        PyObject *function = PyDict_GetItemWithError(dict, member.name);
        if (!function)
            return -1;
        Py_XSETREF(*member.slot, Py_NewRef(function));
    }
    record.slot_version = 0;
    for (RouteEntry &entry : record.routes)
        forget(entry);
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
    Py_XSETREF(record.type, Py_NewRef(type));
    if (remember_members(record) < 0) {
        Py_DECREF(type);
        return nullptr;
    }
    return type;
}

// The names and interpreter objects the fast paths compare with.
int prepare_lookups()
{
    for (auto [slot, text] : {std::pair{&getattr_name, "__getattr__"}, std::pair{&getattribute_name, "__getattribute__"},
                              std::pair{&getitem_name, "__getitem__"}, std::pair{&setattr_name, "__setattr__"}})
        if (!*slot && !(*slot = PyUnicode_InternFromString(text)))
            return -1;
    if (!object_getattribute) {
        PyObject *found = _PyType_Lookup(&PyBaseObject_Type, getattribute_name);
        if (!found) {
            PyErr_SetString(PyExc_SystemError, "object has no __getattribute__");
            return -1;
        }
        object_getattribute = Py_NewRef(found);
    }
    // property.fget is a member of the property object: its offset is where
    // property.__get__ finds the getter.
    PyObject *fget_name = PyUnicode_InternFromString("fget");
    if (!fget_name)
        return -1;
    PyObject *fget = _PyType_Lookup(&PyProperty_Type, fget_name);
    Py_DECREF(fget_name);
    if (fget && Py_IS_TYPE(fget, &PyMemberDescr_Type) &&
        reinterpret_cast<PyMemberDescrObject *>(fget)->d_member->type == T_OBJECT)
        property_fget_offset = reinterpret_cast<PyMemberDescrObject *>(fget)->d_member->offset;
    return 0;
}

struct RecordEntry {
    RecordClass &record;
    const FastPaths &fast;
};

const RecordEntry record_classes[] = {
    {quote_item, fast_paths<quote_item>},
    {tick, fast_paths<tick>},
    {bar, fast_paths<bar>},
    {object_like, fast_paths<object_like>},
};

} // namespace

int add_record_classes(PyObject *ns)
{
    if (prepare_lookups() < 0)
        return -1;
    for (const RecordEntry &entry : record_classes) {
        PyObject *type = make_class(entry.record);
        if (!type)
            return -1;
        install_fast_paths(entry.record, entry.fast);
        if (store(ns, entry.record.name, type) < 0)
            return -1;
    }
    return 0;
}

} // namespace c_sdk
