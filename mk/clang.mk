# make test-clang   the test suite against a clang build, compiler warnings as errors
#                   (the module and the simulator built with clang into
#                   .venv-clang, build dir build/clang); the research tools'
#                   statistical, browser and cluster tests, which exercise no
#                   compiled code of their own, run in make test only.
CLANG_VENV  := .venv-clang
CLANG_PY    := $(CLANG_VENV)/bin/python
CLANG_BUILD := build/clang

.PHONY: test-clang clean-clang

$(eval $(call venv,$(CLANG_VENV)))

test-clang: $(CLANG_VENV)/.deps-installed
	@command -v clang++ >/dev/null || { echo "test-clang: clang++ not found (Debian: apt-get install clang)" >&2; exit 1; }
	$(DEV_BUILD) CC=clang CXX=clang++ $(CLANG_PY) -m pip install --quiet --no-build-isolation --no-deps \
	    --force-reinstall -C build-dir=$(CLANG_BUILD) -C cmake.define.CMAKE_COMPILE_WARNING_AS_ERROR=ON .
	@grep -q '^CMAKE_CXX_COMPILER:FILEPATH=.*clang++' $(CLANG_BUILD)/CMakeCache.txt || \
	    { echo "test-clang: $(CLANG_BUILD) was configured with another compiler: make clean-clang" >&2; exit 1; }
	$(call run_tests,$(CLANG_PY),-m "not statistical and not browser and not cluster")

clean-clang:
	rm -rf $(CLANG_BUILD) $(CLANG_VENV)

clean: clean-clang
