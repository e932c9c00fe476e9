/*
 * kqsim.h - control interface of the simulated kqsdk (libkqsdk.so).
 *
 * Tests drive the simulator through these functions: read the journal of SDK
 * calls, script results and faults, queue events and steer the virtual clock.
 * Function names are the SDK's own (e.g. "kqi_place_order_pb"); functions
 * taking one return -1 for a name the SDK does not have.
 */
#ifndef KQSIM_H
#define KQSIM_H

#ifdef __cplusplus
extern "C" {
#endif

#define KQSIM_API __attribute__((visibility("default")))

/* kqi_get_stop_error_code() after kqi_run stopped at the run horizon. */
#define KQSIM_STOP_HORIZON 1001
/* kqi_get_stop_error_code() after kqi_run stopped because one simulated day
 * had more instants without an event than any accepted input can make
 * (sim/README.md); kqi_get_ext_errormsg() says when. */
#define KQSIM_STOP_STALLED 1006
/* 2026-01-05 09:30:00 UTC+8, the default start of the virtual clock. */
#define KQSIM_DEFAULT_EPOCH_MS 1767576600000LL

/* Journal, scripts, queued events, timers, schedules, clock scripts and the
 * horizon back to their defaults; clock back to the epoch; fast mode off;
 * journal on; market mode off and backtest settings cleared. The event
 * callback is kept. */
KQSIM_API void kqsim_reset(void);

/* SDK function names known to the simulator. */
KQSIM_API int kqsim_function_count(void);
KQSIM_API const char *kqsim_function_name(int i); /* NULL when out of range */

/* Journal: one entry per SDK call, in call order. */
KQSIM_API int kqsim_journal_count(void);
KQSIM_API void kqsim_clear_journal(void);
KQSIM_API void kqsim_set_journal(int on);
/* Encodes entries [first, count) into a malloc'd buffer (free with
 * kqsim_free) and returns how many it holds. Layout, native byte order:
 *   entry: u32 name_len, name, u32 argc, argc args
 *   arg:   u8 tag, then 0 null | 1 bytes: u32 len, bytes | 2 int: i64 |
 *          3 double: f64 | 4 bool: u8 */
KQSIM_API int kqsim_journal_dump(int first, char **buf, long long *len);
KQSIM_API void kqsim_free(void *p);

/* Scripted results, kept until reset or re-scripted. */
KQSIM_API int kqsim_script_status(const char *fn, int status);
KQSIM_API int kqsim_script_response(const char *fn, const char *data, int len);
KQSIM_API int kqsim_script_text(const char *fn, const char *text); /* NULL: default */
/* fault: "none", "null_res", "null_empty", "negative_len", "huge_len", "null_text";
 * -2 for any other. */
KQSIM_API int kqsim_script_fault(const char *fn, const char *fault);

/* Results of kqi_now / kqi_now_plus, instead of the virtual clock. */
KQSIM_API void kqsim_script_now(long long ms);
KQSIM_API void kqsim_script_now_plus(double seconds);

/* Virtual clock. */
/* Also moves the clock there; ms is held within 1970-01-01 00:00:00.000 and
 * 2200-12-31 23:59:59.999 UTC+8, the range of every time the simulator takes. */
KQSIM_API void kqsim_set_epoch(long long ms);
KQSIM_API long long kqsim_clock(void);
KQSIM_API void kqsim_set_horizon(long long ms); /* relative to kqi_run's start */

/* Events, delivered in order by kqi_poll and kqi_run. A NULL pointer or a
 * nonzero *_is_null flag delivers NULL. data_size bytes of data are copied;
 * the callback receives len, and a len beyond data_size is backed by zero
 * bytes. Returns 0, or -1 when data_size < 0. */
KQSIM_API int kqsim_queue_event_ex(const char *name, int name_is_null, const char *data,
                                   int data_size, int data_is_null, int len);
/* Same with data_size = max(len, 0). */
KQSIM_API int kqsim_queue_event(const char *name, const char *data, int len);
KQSIM_API int kqsim_pending_events(void);

/* Fast mode: no journal, status 0, a fixed zero-filled response and fixed
 * texts, no locking on the call path. Switch while no SDK call is running. */
KQSIM_API void kqsim_set_fast(int on);
KQSIM_API int kqsim_set_fast_response_size(int size); /* -1 when size < 0 */
/* Fast mode only: kqi_poll delivers this one event `count` times (0: off). */
KQSIM_API void kqsim_set_fast_events(const char *name, const char *data, int len, long long count);

/* Market mode (off by default; docs/simulator.md): seeded prices or a CSV
 * replay, delivered as tick and bar events by kqi_run, with orders matched
 * against them. Statuses of market calls besides 0: */
#define KQSIM_MARKET_NO_DATA 1002        /* the market failed to start */
#define KQSIM_MARKET_BAD_REQUEST 1003    /* malformed request or argument */
#define KQSIM_MARKET_UNKNOWN_SYMBOL 1004 /* a symbol the market does not have */
/* kqi_set_backtest_config refused its arguments; nothing changed. */
#define KQSIM_BACKTEST_BAD_CONFIG 1005
/* Turns the market on from a JSON object (NULL or "" for the defaults), at
 * the current clock; 0, or -1 with kqsim_market_error() set and the market
 * left as it was. kqi_set_serv_addr("sim://market?...") and
 * kqi_set_serv_addr("csv:///path") turn it on as well. */
KQSIM_API int kqsim_market(const char *config);
KQSIM_API void kqsim_market_off(void);
KQSIM_API int kqsim_market_state(void);          /* 0 off, 1 on, -1 failed */
KQSIM_API const char *kqsim_market_error(void);  /* "" when none */
/* Why the last kqi_set_backtest_config was refused, "" when it was not. */
KQSIM_API const char *kqsim_backtest_error(void);

#ifdef __cplusplus
}
#endif

#endif /* KQSIM_H */
