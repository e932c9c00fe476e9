# make test-asan   the test suite under AddressSanitizer and UndefinedBehaviorSanitizer
#                  (the module and the simulator built with both into
#                  .venv-asan, build dir build/asan), with
#                  PYTHONMALLOC=malloc so that every Python object is a heap
#                  block the sanitizer watches; fails on any sanitizer report,
#                  also one from a subprocess. The statistical tests of the
#                  seeded market (marked statistical) and the sweeps at their
#                  edges (marked cluster) are left out; the leak and fuzz tests run
#                  shorter there (C_SDK_LEAK_CALLS, C_SDK_FUZZ_EXAMPLES
#                  override); make test runs them in full.
# make test-valgrind
#                  valgrind memcheck over every call path of the build in .venv
#                  (a short run, PYTHONMALLOC=malloc, of
#                  tools/valgrind-calls.py over every path of the module and
#                  the hostile record and conversion cases, against the build
#                  in .venv; fails on any invalid access and on any definite
#                  leak of the module or the simulator. Installs valgrind with
#                  apt-get when it is missing.
ASAN_VENV  := .venv-asan
ASAN_PY    := $(ASAN_VENV)/bin/python
ASAN_STAMP := $(ASAN_VENV)/.deps-installed
ASAN_BUILD := build/asan

.PHONY: test-asan test-valgrind clean-asan

$(eval $(call venv,$(ASAN_VENV)))

test-asan: $(ASAN_STAMP)
	$(DEV_BUILD) C_SDK_SANITIZE=address,undefined $(ASAN_PY) -m pip install --quiet --no-build-isolation --no-deps \
	    --force-reinstall -C build-dir=$(ASAN_BUILD) .
	C_SDK_LEAK_CALLS=$${C_SDK_LEAK_CALLS:-2000} C_SDK_FUZZ_EXAMPLES=$${C_SDK_FUZZ_EXAMPLES:-1000} \
	    tools/asan-pytest $(ASAN_PY) $(ASAN_BUILD)/reports -q -p no:cacheprovider -m "not statistical and not browser and not cluster" tests sim/tests

test-valgrind: install
	command -v valgrind >/dev/null 2>&1 || { apt-get update -qq && apt-get install -y -qq valgrind; }
	C_SDK_VALGRIND=required C_SDK_VALGRIND_GROUPS="paths texts answers recursion records" \
	    $(VPY) -m pytest -q -p no:cacheprovider tests/reliability/test_leaks.py -k test_valgrind

clean-asan:
	rm -rf $(ASAN_BUILD) $(ASAN_VENV)

clean: clean-asan
