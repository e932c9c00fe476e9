// The pybind11 peer: the benchmarked bindings, the adapter and the event
// callback, with pybind11's own argument types and results.
#include <pybind11/pybind11.h>

#include <cstring>

#include <kqsdk/kqsdk.h>

namespace py = pybind11;

// A borrowed pointer that init fills in before the bindings can run; the module object owns the
// dict.
static PyObject *g_dict;
// Interned once at import and kept, so a lookup per call or event builds no new key string.
static PyObject *s_success, *s_is_py2, *s_f;

// Reads the flag afresh on each call and converts it by Python truth, so 1 counts as True and None
// as False.
static bool global_truth(PyObject *name)
{
    PyObject *v = PyDict_GetItemWithError(g_dict, name);
    if (!v) {
        // PyDict_GetItemWithError returns null both for a missing key and for a failed lookup;
        // NameError is set just for the first.
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        throw py::error_already_set();
    }
    return py::handle(v).cast<bool>();
}

// Finds the success constant before building the tuple, so a deleted CSDK_OPERATE_SUCCESS raises
// NameError whatever the status is.
static py::tuple pair(int status, const char *res, int res_len)
{
    PyObject *ok = PyDict_GetItemWithError(g_dict, s_success);
    if (!ok) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_NameError, "name '%U' is not defined", s_success);
        throw py::error_already_set();
    }
    py::int_ st(status);
    // The response is copied into a bytes object here, because the library keeps ownership of res.
    // On other statuses the pointer is left untouched and None takes its place.
    if (st.equal(py::handle(ok)))
        return py::make_tuple(st, py::bytes(res, res_len));
    return py::make_tuple(st, py::none());
}

// The library calls this through a plain C function pointer, so there is no closure: the flag and
// the Python callable come from the module dict.
static void callback_wrapper(const char *event, const char *data, int len)
{
    try {
        // The event name becomes bytes when IS_PY2 is true and str otherwise; the payload is bytes
        // in both cases.
        py::object name = global_truth(s_is_py2) ? py::object(py::bytes(event))
                                                   : py::object(py::str(event, std::strlen(event)));
        PyObject *f = PyDict_GetItemWithError(g_dict, s_f);
        if (!f) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_NameError, "name '%U' is not defined", s_f);
            throw py::error_already_set();
        }
        py::handle callable(f);
        callable(name, py::bytes(data, len));
    } catch (py::error_already_set &e) {
        // Reports the error through Python's unraisable hook and returns normally, so the library
        // call that delivered the event carries on.
        e.discard_as_unraisable("pb_peer.callback_wrapper");
    }
}

PYBIND11_MODULE(pb_peer, m)
{
    g_dict = PyModule_GetDict(m.ptr());
    s_success = PyUnicode_InternFromString("CSDK_OPERATE_SUCCESS");
    s_is_py2 = PyUnicode_InternFromString("IS_PY2");
    s_f = PyUnicode_InternFromString("f");
    // If this import fails, the exception ends module initialisation and the import of pb_peer
    // fails with it.
    m.attr("CSDK_OPERATE_SUCCESS") = py::module_::import("kq.constant").attr("CSDK_OPERATE_SUCCESS");
    // False makes the adapted functions encode str arguments and the callback receive its event
    // name as str.
    m.attr("IS_PY2") = false;

    // A generic lambda: each function passed in yields its own wrapper type, with the same request
    // and response handling.
    auto exchange = [](auto fn) {
        return [fn](py::bytes req) {
            char *data;
            Py_ssize_t n;
            // Gives a pointer into the bytes object, without a copy, and its true length, so zero
            // bytes inside a request survive.
            PyBytes_AsStringAndSize(req.ptr(), &data, &n);
            char *res = nullptr;
            int res_len = 0;
            int status = fn(data, static_cast<int>(n), &res, &res_len);
            return pair(status, res, res_len);
        };
    };
    m.def("py_kqi_get_symbol_infos", exchange(kqi_get_symbol_infos), py::arg("req"));
    m.def("py_kqi_get_instruments", exchange(kqi_get_instruments), py::arg("req"));
    m.def("py_kqi_last_tick_raw", exchange(kqi_last_tick_pb), py::arg("req"));
    m.def(
        "py_kqi_current_raw",
        [](const char *symbols, const char *fields, bool auction) {
            char *res = nullptr;
            int res_len = 0;
            int status = kqi_current_pb(symbols, auction, fields, &res, &res_len);
            return pair(status, res, res_len);
        },
        py::arg("symbols"), py::arg("fields"), py::arg("include_call_auction"));
    m.def(
        "py_kqi_subscribe_raw",
        [](const char *symbols, const char *frequency, bool unsub) { return kqi_subscribe(symbols, frequency, unsub); },
        py::arg("symbols"), py::arg("frequency"), py::arg("unsubscribe_previous"));
    m.def(
        "py_kqi_set_serv_addr_v5",
        [](const char *addr, const char *orgcode, const char *site_id) { kqi_set_serv_addr_v5(addr, orgcode, site_id); },
        py::arg("addr"), py::arg("orgcode"), py::arg("site_id"));
    m.def("py_kqi_get_ext_errormsg", []() { return py::bytes(kqi_get_ext_errormsg()); });
    m.def(
        "py_kqi_cancel_all_orders_raw",
        [](py::bytes req) {
            char *data;
            Py_ssize_t n;
            PyBytes_AsStringAndSize(req.ptr(), &data, &n);
            return kqi_cancel_all_orders_pb(data, static_cast<int>(n));
        },
        py::arg("req"));
    // Captures func by value, which holds a reference to it for as long as the returned function
    // lives.
    auto adapt = [](py::object func) {
        return py::cpp_function([func](py::args args, py::kwargs kwargs) -> py::object {
            if (global_truth(s_is_py2))
                return func(*args, **kwargs);
            // args is an immutable tuple, so converted arguments go into a new list; kwargs is
            // changed in place.
            py::list converted;
            for (py::handle a : args)
                converted.append(py::isinstance<py::str>(a) ? a.attr("encode")("ascii") : py::reinterpret_borrow<py::object>(a));
            for (auto item : kwargs)
                if (py::isinstance<py::str>(item.second))
                    kwargs[item.first] = item.second.attr("encode")("ascii");
            return func(*converted, **kwargs);
        });
    };
    m.def("adapt_to_python3", adapt, py::arg("func"));
    const char *adapted[] = {"py_kqi_last_tick", "py_kqi_current", "py_kqi_subscribe", "py_kqi_cancel_all_orders"};
    // The public name is the _raw name without its suffix, so the _raw attributes must already
    // exist here.
    for (const char *name : adapted)
        m.attr(name) = adapt(m.attr((std::string(name) + "_raw").c_str()));
    m.def(
        "py_kqi_set_data_callback",
        [](py::object f) {
            // f goes into the dict first, since callback_wrapper looks it up there as soon as
            // events arrive.
            PyDict_SetItem(g_dict, s_f, f.ptr());
            kqi_set_event_callback_pb(callback_wrapper);
        },
        py::arg("pythonf"));
}
