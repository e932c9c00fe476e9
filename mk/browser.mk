# make browser       install Debian's chromium when no Chromium is on the PATH (as root: apt-get),
#                    for the browser tests of the HTML reports (tests/test_report_browser.py,
#                    skipped without one; .ci/run runs this first). The tests drive it headless
#                    through its DevTools protocol (websocket-client, requirements-dev.txt).
.PHONY: browser

browser:
	@if command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1; then \
	    echo "chromium: $$(command -v chromium || command -v chromium-browser)"; \
	else \
	    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium; \
	fi
