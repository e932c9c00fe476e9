# make backtest   run examples/backtest.py: the demo strategy over four weeks of
#                 simulated ticks, a summary and examples/output/backtest.png
# make sweep      run examples/sweep.py: a grid of the strategy's parameters, one
#                 backtest per point, on Dask's distributed scheduler (installs
#                 examples/requirements-sweep.txt into .venv first)
# Options go through EXAMPLE_ARGS, e.g. make backtest EXAMPLE_ARGS="--match-mode 1".
SWEEP_STAMP := $(VENV)/.sweep-deps-installed
EXAMPLE_ARGS ?=

.PHONY: backtest sweep

backtest: install
	$(VPY) examples/backtest.py $(EXAMPLE_ARGS)

$(SWEEP_STAMP): $(STAMP) examples/requirements-sweep.txt
	$(VPY) -m pip install --quiet -r examples/requirements-sweep.txt
	touch $(SWEEP_STAMP)

sweep: install $(SWEEP_STAMP)
	$(VPY) examples/sweep.py $(EXAMPLE_ARGS)
