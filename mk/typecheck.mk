# make typecheck   stubtest of the stub package, mypy --strict and pyright on examples/ and research/
#                  (mypy.stubtest of the installed stub against the installed module; tools/stubtest-allowlist.txt, generated with
#                  the stub, names what the adapter's (*args, **kwargs)
#                  wrappers may not match), then mypy --strict and pyright on
#                  examples/ and research/ (settings in pyproject.toml). The type checkers
#                  (requirements-typecheck.txt) go into .venv.
TYPECHECK_STAMP := $(VENV)/.typecheck-installed

.PHONY: typecheck

$(TYPECHECK_STAMP): $(STAMP) requirements-typecheck.txt
	$(VPY) -m pip install --quiet -r requirements-typecheck.txt
	touch $@

# stubtest imports the module, which needs the host package: the test stand-in.
typecheck: install $(TYPECHECK_STAMP)
	cd build && PYTHONPATH=$(CURDIR)/tests/host ../$(VPY) -m mypy.stubtest c_sdk \
	    --allowlist $(CURDIR)/tools/stubtest-allowlist.txt
	@status=0; \
	    echo "$(VPY) -m mypy --strict examples research"; $(VPY) -m mypy --strict examples research || status=1; \
	    echo "$(VPY) -m pyright examples research"; $(VPY) -m pyright --pythonpath $(VPY) examples research || status=1; \
	    exit $$status
