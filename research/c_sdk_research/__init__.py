"""The research tools of c_sdk: backtests and parameter sweeps of strategies
on the SDK (the simulated one in development), as command lines (c-sdk-demo,
c-sdk-backtest, c-sdk-sweep) and as modules:

- host: the host layer (decoding, orders and account, the Ledger, Progress)
- strategy: the Strategy frame and the loading of strategy classes
- settings, backtest, results: one backtest, its settings and its figures
- grid, cluster, sweep, resume: a sweep on a Dask cluster
- charts: the PNG charts; cli: the command lines

Importing a module that uses c_sdk needs a host package kq on the path.
"""
