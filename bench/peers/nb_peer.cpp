// The nanobind peer: the benchmarked bindings, the adapter and the event
// callback, with nanobind's own argument types and results.
#include <nanobind/nanobind.h>

#include <cstring>
#include <string>

#include <kqsdk/kqsdk.h>

namespace nb = nanobind;
using namespace nb::literals;

// Borrowed from the module and set once in the init function; the bindings look their globals up
// here on each call.
static PyObject *g_dict;
static PyObject *s_success, *s_is_py2, *s_f;

// Returns a borrowed reference to the value bound now, so Python code that rebinds a module
// attribute changes the next call.
static PyObject *global(PyObject *name)
{
    PyObject *v = PyDict_GetItemWithError(g_dict, name);
    if (!v) {
        // A null result without an error set means a missing key and becomes NameError; an error
        // raised by the lookup itself is kept.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw nb::python_error();
    }
    return v;
}

// Python equality with CSDK_OPERATE_SUCCESS decides the shape. On success res_len bytes are copied
// out of the library's buffer; otherwise res is not read. Were the constant 0, status 1002 would
// give (1002, None).
static nb::tuple pair(int status, const char *res, int res_len)
{
    nb::int_ st(status);
    if (st.equal(nb::handle(global(s_success))))
        return nb::make_tuple(st, nb::bytes(res, static_cast<size_t>(res_len)));
    return nb::make_tuple(st, nb::none());
}

// Called from C, so a Python exception must not unwind into the library. It takes no lock itself
// and needs the GIL held by the calling thread.
static void callback_wrapper(const char *event, const char *data, int len)
{
    try {
        // The identity test settles the plain True case before the general truth test runs.
        nb::object name = nb::handle(global(s_is_py2)).is(Py_True) || PyObject_IsTrue(global(s_is_py2)) == 1
                              ? nb::object(nb::bytes(event))
                              : nb::object(nb::str(event, std::strlen(event)));
        // f is looked up for each event, so a replaced callback takes effect at once; len keeps
        // zero bytes in the payload.
        nb::handle(global(s_f))(name, nb::bytes(data, static_cast<size_t>(len)));
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("nb_peer.callback_wrapper");
    }
}

NB_MODULE(nb_peer, m)
{
    g_dict = PyModule_GetDict(m.ptr());
    s_success = PyUnicode_InternFromString("CSDK_OPERATE_SUCCESS");
    s_is_py2 = PyUnicode_InternFromString("IS_PY2");
    s_f = PyUnicode_InternFromString("f");
    // pair reads this copy, so it must be in the module dict before a binding is called.
    m.attr("CSDK_OPERATE_SUCCESS") = nb::module_::import_("kq.constant").attr("CSDK_OPERATE_SUCCESS");
    m.attr("IS_PY2") = false;

    // Wraps functions of the shape (req, req_len, res, res_len) and captures the function pointer
    // by value.
    auto exchange = [](auto fn) {
        return [fn](nb::bytes req) {
            char *res = nullptr;
            int res_len = 0;
            int status = fn(req.c_str(), static_cast<int>(req.size()), &res, &res_len);
            return pair(status, res, res_len);
        };
    };
    m.def("py_kqi_get_symbol_infos", exchange(kqi_get_symbol_infos), "req"_a);
    m.def("py_kqi_get_instruments", exchange(kqi_get_instruments), "req"_a);
    m.def("py_kqi_last_tick_raw", exchange(kqi_last_tick_pb), "req"_a);
    m.def(
        "py_kqi_current_raw",
        [](nb::bytes symbols, nb::bytes fields, bool auction) {
            char *res = nullptr;
            int res_len = 0;
            int status = kqi_current_pb(symbols.c_str(), auction, fields.c_str(), &res, &res_len);
            return pair(status, res, res_len);
        },
        "symbols"_a, "fields"_a, "include_call_auction"_a);
    m.def(
        "py_kqi_subscribe_raw",
        [](nb::bytes symbols, nb::bytes frequency, bool unsub) {
            return kqi_subscribe(symbols.c_str(), frequency.c_str(), unsub);
        },
        "symbols"_a, "frequency"_a, "unsubscribe_previous"_a);
    m.def(
        "py_kqi_set_serv_addr_v5",
        [](nb::bytes addr, nb::bytes orgcode, nb::bytes site_id) {
            kqi_set_serv_addr_v5(addr.c_str(), orgcode.c_str(), site_id.c_str());
        },
        "addr"_a, "orgcode"_a, "site_id"_a);
    m.def("py_kqi_get_ext_errormsg", []() { return nb::bytes(kqi_get_ext_errormsg()); });
    m.def(
        "py_kqi_cancel_all_orders_raw",
        [](nb::bytes req) { return kqi_cancel_all_orders_pb(req.c_str(), static_cast<int>(req.size())); }, "req"_a);
    // The returned function owns a reference to func and tests IS_PY2 at call time, not when it is
    // built.
    auto adapt = [](nb::object func) {
        return nb::cpp_function([func](nb::args args, nb::kwargs kwargs) -> nb::object {
            if (PyObject_IsTrue(global(s_is_py2)) == 1)
                return func(*args, **kwargs);
            nb::list converted;
            // Just top-level str arguments are encoded; a str inside a list passes unchanged, and
            // non-ASCII text raises.
            for (nb::handle a : args)
                converted.append(nb::isinstance<nb::str>(a) ? a.attr("encode")("ascii") : nb::borrow(a));
            // Assigning to an existing key leaves the dict's size alone, which keeps this
            // iteration valid.
            for (auto [k, v] : kwargs)
                if (nb::isinstance<nb::str>(v))
                    kwargs[k] = v.attr("encode")("ascii");
            return func(*converted, **kwargs);
        });
    };
    m.def("adapt_to_python3", adapt, "func"_a);
    const char *adapted[] = {"py_kqi_last_tick", "py_kqi_current", "py_kqi_subscribe", "py_kqi_cancel_all_orders"};
    // Needs the _raw bindings defined above: py_kqi_current wraps py_kqi_current_raw.
    for (const char *name : adapted)
        m.attr(name) = adapt(m.attr((std::string(name) + "_raw").c_str()));
    m.def(
        "py_kqi_set_data_callback",
        [](nb::object f) {
            // Stored before registration so that the first event finds f; the dict also keeps it
            // alive.
            PyDict_SetItem(g_dict, s_f, f.ptr());
            kqi_set_event_callback_pb(callback_wrapper);
        },
        "pythonf"_a);
}
