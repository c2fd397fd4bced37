# make test  - installs what is missing, builds every target, runs all test tiers
# make run   - builds the Windows deliverables and runs a short session under Wine
# make bench - builds and runs the benchmarks
.PHONY: test run bench clean

test:
	@scripts/test.sh

run:
	@scripts/run.sh

bench:
	@scripts/bench.sh

clean:
	rm -rf build
