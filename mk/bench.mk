# make bench-quick    every benchmark case once, results to a temporary folder
#                     (a smoke run of a few seconds; its numbers mean nothing)
# make bench-readme   adopt the last full run (bench/results/latest.md and .png)
#                     as bench/results/README-run.* and regenerate the README's
#                     benchmark section from it
# make bench-readme-check   fail when the README's section is not the generated one
.PHONY: bench-quick bench-readme bench-readme-check

bench-quick: install
	$(VPY) -m pip install --quiet -r bench/requirements.txt
	$(VPY) bench/run.py --quick

bench-readme: $(VPY)
	$(VPY) bench/update_readme.py --adopt bench/results/latest.md

bench-readme-check: $(VPY)
	$(VPY) bench/update_readme.py --check
