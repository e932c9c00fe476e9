# make backtest   run examples/backtest.py, the demo strategy as a backtest
#                 (four weeks of simulated ticks, a summary and
#                 examples/output/backtest.png)
# make sweep      run examples/sweep.py, a grid of the strategy's parameters
#                 (one backtest per point, on Dask's distributed scheduler)
#                 (examples/requirements-sweep.txt, which requirements-dev.txt
#                 includes, is in .venv with the other tools)
# Options go through EXAMPLE_ARGS, e.g. make backtest EXAMPLE_ARGS="--match-mode 1".
EXAMPLE_ARGS ?=

.PHONY: backtest sweep

backtest: install
	$(VPY) examples/backtest.py $(EXAMPLE_ARGS)

sweep: install
	$(VPY) examples/sweep.py $(EXAMPLE_ARGS)
