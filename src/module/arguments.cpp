/*
 * Handles the calls and values that the inline fast paths in the header turn away. Binding copies
 * positional arguments into slots, then fills the rest from keywords or defaults, and works out
 * which error to raise only once a mismatch is certain. The conversions accept bytearrays,
 * subclasses and objects with __int__, and report failure as null or -1 with a Python exception
 * set. Slots hold borrowed references, and a bytearray's bytes stay valid only while its
 * BufferExport lives, so both must outlast the SDK call.
 */
#include "arguments.hpp"

namespace c_sdk {

namespace {

const char *name_of(Function *fn)
{
    // A name that cannot be encoded as UTF-8 leaves an exception pending here; the callers'
    // PyErr_Format replaces it, so the static name is enough to go on.
    const char *name = PyUnicode_AsUTF8(fn->name);
    return name ? name : fn->def->name;
}

bool count_error(Function *fn, Py_ssize_t given)
{
    Py_ssize_t all = fn->def->params.count;
    Py_ssize_t required = fn->def->required_count();
    // With three parameters of which two are required, one argument gives "at least 2" and four
    // give "at most 3". Without defaults the two limits coincide and the wording is "exactly".
    const char *bound = "exactly";
    Py_ssize_t number = all;
    if (required != all) {
        bound = given < required ? "at least" : "at most";
        number = given < required ? required : all;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
                 name_of(fn), bound, number, number == 1 ? "" : "s", given);
    return false;
}

// Builds the tuple of parameter names on the first call that needs it and keeps it on the function
// object. Until then keywords_follow_parameters finds no tuple and returns false.
bool make_keywords(Function *fn)
{
    const Params &params = fn->def->params;
    PyObject *keywords = PyTuple_New(params.count);
    if (!keywords)
        return false;
    for (int i = 0; i < params.count; i++) {
        // Interning lets the lookups match by pointer, since keyword names written in Python
        // source are normally interned as well.
        PyObject *name = PyUnicode_InternFromString(params.names[i]);
        if (!name) {
            Py_DECREF(keywords);
            return false;
        }
        PyTuple_SET_ITEM(keywords, i, name);
    }
    // Stored only once complete, so a failure midway leaves the field null and a later call tries
    // again.
    fn->keywords = keywords;
    return true;
}

// Index of the parameter called `name`, -1 if none, -2 on error.
Py_ssize_t parameter_index(Function *fn, PyObject *name)
{
    Py_ssize_t count = PyTuple_GET_SIZE(fn->keywords);
    for (Py_ssize_t i = 0; i < count; i++)
        if (PyTuple_GET_ITEM(fn->keywords, i) == name)
            return i;
    if (!PyUnicode_Check(name))
        return -1;
    // A name built at run time, for example passed through **kwargs, may be equal without being
    // the same object, so a second pass compares by value.
    for (Py_ssize_t i = 0; i < count; i++) {
        int equal = PyObject_RichCompareBool(PyTuple_GET_ITEM(fn->keywords, i), name, Py_EQ);
        if (equal < 0)
            return -2;
        if (equal)
            return i;
    }
    return -1;
}

// Index of the keyword called like parameter `i`, -1 if none, -2 on error.
Py_ssize_t keyword_index(PyObject *kwnames, PyObject *parameter)
{
    Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < count; k++)
        if (PyTuple_GET_ITEM(kwnames, k) == parameter)
            return k;
    for (Py_ssize_t k = 0; k < count; k++) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, k);
        // A keyword that is not a string is passed over here; it stays unmatched, and
        // keyword_error then reports it.
        if (!PyUnicode_Check(name))
            continue;
        int equal = PyObject_RichCompareBool(name, parameter, Py_EQ);
        if (equal < 0)
            return -2;
        if (equal)
            return k;
    }
    return -1;
}

// Finds the first keyword that could not be used and raises the matching error. For parameters (a,
// b) and the call f(1, a=2, b=3), a has index 0, below nargs 1, so it was given twice.
bool keyword_error(Function *fn, PyObject *kwnames, Py_ssize_t nargs)
{
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); k++) {
        PyObject *name = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(name)) {
            PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", name_of(fn));
            return false;
        }
        Py_ssize_t i = parameter_index(fn, name);
        if (i == -2)
            return false;
        if (i >= 0 && i < nargs) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", name_of(fn), name);
            return false;
        }
        if (i < 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", name_of(fn), name);
            return false;
        }
    }
    // Reached when each keyword names a free parameter and yet one was left over, as when a C
    // caller repeats a name in kwnames.
    PyErr_Format(PyExc_SystemError, "%s(): keyword arguments could not be bound", name_of(fn));
    return false;
}

} // namespace

bool bind_arguments_slow(Function *fn, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                         PyObject **slots)
{
    if (!fn)
        return false;
    const Py_ssize_t all = fn->def->params.count;
    const Py_ssize_t required = fn->def->required_count();
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;

    if (all == 0) {
        if (nkw > 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name_of(fn));
            return false;
        }
        if (nargs > 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", name_of(fn), nargs);
            return false;
        }
        return true;
    }
    // With keywords present only the upper limit can be checked, because they may still supply
    // required parameters; a missing one is found in the loop below.
    if (nkw == 0 ? (nargs < required || nargs > all) : nargs > all)
        return count_error(fn, nargs);

    for (Py_ssize_t i = 0; i < nargs; i++)
        slots[i] = args[i];
    Py_ssize_t used = 0;
    if (nkw > 0 && !fn->keywords && !make_keywords(fn))
        return false;
    for (Py_ssize_t i = nargs; i < all; i++) {
        // Keyword values follow the positional ones in args. For parameters (a, b, c) and f(1,
        // c=5), c is keyword 0 and its value is args[1 + 0].
        Py_ssize_t k = nkw > 0 ? keyword_index(kwnames, PyTuple_GET_ITEM(fn->keywords, i)) : -1;
        if (k == -2)
            return false;
        if (k >= 0) {
            slots[i] = args[nargs + k];
            used++;
        } else if (i < required || !fn->defaults) { // no defaults: cleared by the garbage collector
            return count_error(fn, i);
        } else {
            // Defaults belong to the last parameters: with two required out of three, parameter 2
            // takes defaults[0].
            slots[i] = PyTuple_GET_ITEM(fn->defaults, i - required);
        }
    }
    // Each match uses up one keyword, so a lower count means an unknown, repeated or non-string
    // name.
    if (used < nkw)
        return keyword_error(fn, kwnames, nargs);
    return true;
}

// The bytearray type's own buffer slots, not the object's type's: a
// subclass's Python __buffer__ / __release_buffer__ neither runs here nor
// hands over another object's bytes, so the SDK gets the bytearray's own
// buffer.
const char *BufferExport::hold(PyObject *array, Py_ssize_t &size)
{
    if (PyByteArray_Type.tp_as_buffer->bf_getbuffer(array, &view, PyBUF_SIMPLE) < 0) {
        // A null obj tells the destructor that there is nothing to release.
        view.obj = nullptr;
        return nullptr;
    }
    size = view.len;
    return static_cast<const char *>(view.buf);
}

void BufferExport::release()
{
    PyByteArray_Type.tp_as_buffer->bf_releasebuffer(view.obj, &view);
    // Calling the slot directly does not drop the reference that the view holds, as
    // PyBuffer_Release would. Clearing it also prevents a second release.
    Py_CLEAR(view.obj);
}

namespace {

// The bytes of a text and how many there are; a bytearray stays exported
// through `exported`.
const char *text_bytes(PyObject *obj, BufferExport &exported, Py_ssize_t &size)
{
    if (PyByteArray_Check(obj))
        return exported.hold(obj, size);
    // Accepts bytes and its subclasses; anything else, str included, raises TypeError and leaves
    // size unset.
    char *data = PyBytes_AsString(obj);
    if (data)
        size = PyBytes_GET_SIZE(obj);
    return data;
}

} // namespace

const char *to_text_slow(PyObject *obj, BufferExport &exported)
{
    Py_ssize_t size;
    return text_bytes(obj, exported, size);
}

Request to_request_slow(PyObject *obj, BufferExport &exported)
{
    // The length is asked for before the buffer is taken, because a subclass's __len__ can run
    // Python code that resizes the bytearray.
    Py_ssize_t size = PyObject_Length(obj);
    if (size < 0)
        return {};
    Py_ssize_t real;
    const char *data = text_bytes(obj, exported, real);
    if (!data)
        return {};
    if (size > INT_MAX) {
        PyErr_Format(PyExc_OverflowError, "a request of %zd bytes does not fit the SDK's 32-bit length", size);
        return {};
    }
    // A subclass may report any length; never let the SDK read past the buffer.
    if (size > real) {
        PyErr_Format(PyExc_ValueError, "len() of the request (%zd) exceeds its %zd bytes", size, real);
        return {};
    }
    // The reported length wins when it is shorter: a 10-byte request whose len() is 4 sends the
    // first 4 bytes, while 12 was refused above.
    return {data, static_cast<int>(size)};
}

// Since -1 is also a valid result, callers must check PyErr_Occurred to tell it from a failure.
int to_int_slow(PyObject *obj)
{
    if (PyLong_Check(obj))
        return PyLong_AsInt(obj);
    // Uses __int__ and not __index__, so a float is accepted and truncated: 2.9 becomes 2. A str
    // has number methods but no nb_int, hence both checks.
    PyNumberMethods *number = Py_TYPE(obj)->tp_as_number;
    if (!number || !number->nb_int) {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return -1;
    }
    PyObject *value = number->nb_int(obj);
    if (!value)
        return -1;
    int result = -1;
    if (PyLong_CheckExact(value)) {
        result = PyLong_AsInt(value);
    } else if (PyLong_Check(value)) {
        // If warnings are turned into errors this returns nonzero, and result stays -1 with that
        // exception pending.
        if (PyErr_WarnFormat(PyExc_DeprecationWarning, 1,
                             "__int__ returned non-int (type %.200s).  The ability to return an instance of "
                             "a strict subclass of int is deprecated, and may be removed in a future version "
                             "of Python.",
                             Py_TYPE(value)->tp_name) == 0)
            result = PyLong_AsInt(value);
    } else {
        PyErr_Format(PyExc_TypeError, "__%.4s__ returned non-%.4s (type %.200s)", "int", "int",
                     Py_TYPE(value)->tp_name);
    }
    Py_DECREF(value);
    return result;
}

} // namespace c_sdk
