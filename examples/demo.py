"""A small run on the simulated SDK: an event callable, a user timer and a
schedule, a subscription, the run loop, and a stop from inside the callable."""

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path[:0] = [str(ROOT / "tests" / "host"), str(ROOT / "sim" / "python")]

import c_sdk  # noqa: E402

received = []


def on_event(name, payload):
    received.append(name)
    print(f"{c_sdk.kqi_now()} ms  {name:<10} {payload.decode(errors='replace')}")
    if len(received) == 6:
        c_sdk.py_kqi_stop()


def main():
    c_sdk.py_kqi_set_token("demo-token")
    c_sdk.py_kqi_set_strategy_id("demo-strategy")
    c_sdk.py_kqi_set_data_callback(on_event)
    status = c_sdk.py_kqi_subscribe("SHSE.600000", "tick", False)
    print("subscribe status", status)
    timer = c_sdk.py_kqi_user_timer(1000, 500)
    print("user timer", timer)
    print("schedule status", c_sdk.py_kqi_schedule("1d", "09:30:02"))
    print("run returned", c_sdk.py_kqi_run(), "after", len(received), "events")


if __name__ == "__main__":
    main()
