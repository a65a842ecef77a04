# The two commands of the README. Both set up what they need on a fresh Debian machine.
JOBS ?= $(shell nproc)
VBOARD := build/host/vboard/sudora-vboard
RUN_IMAGE ?= build/firmware/firmware/Sudora/Sudora.elf
RUN_ARGS ?=

.PHONY: run web test bootstrap firmware host clean fuzz fuzz-link bench coverage campaign

bootstrap:
	@bash scripts/bootstrap.sh

firmware: bootstrap
	cmake --preset firmware >/dev/null
	cmake --build --preset firmware -j $(JOBS)

host: firmware
	cmake --preset host -DSUDORA_FIRMWARE_GCOV=OFF >/dev/null
	cmake --build --preset host -j $(JOBS)

# The firmware's line and branch coverage over the whole suite, one report: build/coverage/
# (html/index.html, coverage.info, summary.txt). The host build's firmware modules are compiled
# with gcov counting for it; the next make host compiles them without again.
coverage: firmware
	cmake --preset host -DSUDORA_FIRMWARE_GCOV=ON >/dev/null
	cmake --build --preset host -j $(JOBS)
	JOBS=$(JOBS) bash scripts/coverage_report.sh

run: host
	$(VBOARD) $(RUN_ARGS) $(RUN_IMAGE)

# The front panel as a web page: WEB=[ADDR:]PORT (default 127.0.0.1:8080); open the address printed.
WEB ?= 127.0.0.1:8080
web: host
	$(VBOARD) $(RUN_ARGS) --web $(WEB) $(RUN_IMAGE)

test: host
	ctest --preset host -j $(JOBS)

# The console line fuzzer for longer than the suite's few seconds (FUZZ_SECONDS, default 600).
FUZZ_SECONDS ?= 600
fuzz: host
	mkdir -p build/host/tests/fuzz_corpus
	ASAN_OPTIONS=detect_leaks=0 build/host/tests/console_line_fuzz -max_total_time=$(FUZZ_SECONDS) \
	    -timeout=10 -jobs=$(JOBS) -workers=$(JOBS) build/host/tests/fuzz_corpus tests/fuzz/console_corpus

# The modem link's receive-path fuzzer for longer than the suite's few seconds (FUZZ_SECONDS).
fuzz-link: host
	mkdir -p build/host/tests/link_fuzz_corpus
	ASAN_OPTIONS=detect_leaks=0 MODEM_LINK_FUZZ_REPORT=1 build/host/tests/modem_link_fuzz \
	    -max_total_time=$(FUZZ_SECONDS) -timeout=20 -dict=tests/fuzz/modem_link.dict -jobs=$(JOBS) \
	    -workers=$(JOBS) build/host/tests/link_fuzz_corpus tests/fuzz/modem_link_corpus

# Random modems: SEEDS seeds from FIRST_SEED, in ranges of CHUNK seeds, one job per range,
# JOBS at a time (GNU parallel); CLASSES limits the fault classes drawn (all by default). Every
# violation is printed with the command that reproduces it; the last line sums the campaign up.
# PARALLEL_ARGS go to parallel as they are (e.g. --sshloginfile machines, README); NICE is the
# jobs' niceness (19 on a machine shared with builds).
SEEDS ?= 1000
FIRST_SEED ?= 1
CHUNK ?= 50
CLASSES ?= all
CAMPAIGN_ARGS ?=
PARALLEL_ARGS ?=
NICE ?= 0
CAMPAIGN_OUT ?= build/campaign
campaign: host
	SEEDS=$(SEEDS) FIRST_SEED=$(FIRST_SEED) CHUNK=$(CHUNK) JOBS=$(JOBS) CLASSES=$(CLASSES) \
	    CAMPAIGN_ARGS="$(CAMPAIGN_ARGS)" PARALLEL_ARGS="$(PARALLEL_ARGS)" NICE=$(NICE) OUT=$(CAMPAIGN_OUT) \
	    bash scripts/campaign.sh

# Rewrites the figures section of bench/README.md from fresh runs of the benchmarks.
bench: host
	python3 scripts/bench_report.py

clean:
	rm -rf build
