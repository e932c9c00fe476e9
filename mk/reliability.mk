# make test-asan   build the module and the simulator with AddressSanitizer and
#                  UndefinedBehaviorSanitizer into .venv-asan (build dir
#                  build/asan) and run the whole test suite under them; fails
#                  on any sanitizer report, also one from a subprocess. The
#                  leak and fuzz tests run shorter there (C_SDK_LEAK_CALLS,
#                  C_SDK_FUZZ_EXAMPLES override); make test runs them in full.
ASAN_VENV  := .venv-asan
ASAN_PY    := $(ASAN_VENV)/bin/python
ASAN_STAMP := $(ASAN_VENV)/.deps-installed
ASAN_BUILD := build/asan

.PHONY: test-asan clean-asan

$(eval $(call venv,$(ASAN_VENV)))

test-asan: $(ASAN_STAMP)
	C_SDK_SANITIZE=address,undefined $(ASAN_PY) -m pip install --quiet --no-build-isolation --no-deps \
	    --force-reinstall -C build-dir=$(ASAN_BUILD) .
	C_SDK_LEAK_CALLS=$${C_SDK_LEAK_CALLS:-2000} C_SDK_FUZZ_EXAMPLES=$${C_SDK_FUZZ_EXAMPLES:-1000} \
	    tools/asan-pytest $(ASAN_PY) $(ASAN_BUILD)/reports -q -p no:cacheprovider tests sim/tests

clean-asan:
	rm -rf $(ASAN_BUILD) $(ASAN_VENV)

clean: clean-asan
