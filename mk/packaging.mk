# make test-packaging   build, install and import c_sdk as users do
#                       (tests/packaging/check_packaging.py): python -m build,
#                       the sdist alone in a fresh venv, a release wheel
#                       against a stand-in vendor folder and the manylinux tag
#                       its symbols allow (auditwheel show), auditwheel repair
#                       --exclude libkqsdk.so, the editable install. Tools in
#                       .venv-pkg, work in build/packaging.
PKG_VENV  := .venv-pkg
PKG_STAMP := $(PKG_VENV)/.packaging-installed

.PHONY: test-packaging clean-packaging

$(eval $(call venv,$(PKG_VENV)))

$(PKG_STAMP): $(PKG_VENV)/.deps-installed requirements-packaging.txt
	$(PKG_VENV)/bin/python -m pip install --quiet -r requirements-packaging.txt
	touch $@

test-packaging: $(PKG_STAMP)
	$(PKG_VENV)/bin/python tests/packaging/check_packaging.py "$(PY313)"

clean-packaging:
	rm -rf build/packaging $(PKG_VENV)

clean: clean-packaging
