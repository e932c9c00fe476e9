"""Compiles the cffi peer's C module (API mode): build_cffi.py BUILD INCLUDE LIBDIR."""

import os
import pathlib
import shutil
import sys

import cffi

build, include, libs = (pathlib.Path(a) for a in sys.argv[1:4])
ffi = cffi.FFI()
ffi.cdef(
    """
    typedef void (*kqi_event_callback)(const char *event, const char *data, int len);
    int kqi_set_event_callback_pb(kqi_event_callback callback);
    int kqi_get_symbol_infos(const char *req, int req_len, char **res, int *res_len);
    int kqi_get_instruments(const char *req, int req_len, char **res, int *res_len);
    int kqi_last_tick_pb(const char *req, int req_len, char **res, int *res_len);
    int kqi_current_pb(const char *symbols, bool include_call_auction, const char *fields, char **res, int *res_len);
    int kqi_subscribe(const char *symbols, const char *frequency, bool unsubscribe_previous);
    void kqi_set_serv_addr_v5(const char *addr, const char *orgcode, const char *site_id);
    const char *kqi_get_ext_errormsg(void);
    int kqi_cancel_all_orders_pb(const char *req, int req_len);
    extern "Python" void cf_callback_wrapper(const char *event, const char *data, int len);
    """
)
ffi.set_source(
    "cf_peer_ffi",
    "#include <kqsdk/kqsdk.h>",
    include_dirs=[str(include)],
    library_dirs=[str(libs)],
    libraries=["kqsdk"],
    extra_compile_args=["-O3", "-DNDEBUG"],
    extra_link_args=[f"-Wl,-rpath,{libs}"],
)
tmp = build / "cffi"
tmp.mkdir(parents=True, exist_ok=True)
out = ffi.compile(tmpdir=str(tmp))
shutil.copyfile(out, build / pathlib.Path(out).name)
