# make run   installs what is missing, builds and starts the program
# make test  installs what is missing, builds (plain and sanitized) and runs every test
# make demo  installs what is missing, builds and runs layerquill-stack on the samples,
#            with no window, into build/demo/samples.psd
.PHONY: run test demo deps build bench fuzz lint screenshots package-check clean

run: deps
	scripts/run.sh

test: deps
	scripts/test.sh

demo: deps
	scripts/demo.sh

deps:
	scripts/install-deps.sh

build: deps
	cmake --preset release
	cmake --build --preset release -j $$(nproc)

bench: deps
	scripts/bench.sh

# clang-tidy over our sources (the checks in .clang-tidy); fails on any finding.
lint: deps
	scripts/lint.sh

# Fuzzes the layered-file readers for FUZZ_SECONDS each (default 60).
fuzz: deps
	scripts/fuzz.sh

clean:
	rm -rf build

screenshots: build
	scripts/screenshots.sh build/release

# Builds the .deb, installs it with apt-get, runs the samples end to end against it and
# removes it (needs root).
package-check: deps
	scripts/package-check.sh
