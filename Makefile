# The two commands of the README. Both set up what they need on a fresh Debian machine.
JOBS ?= $(shell nproc)
VBOARD := build/host/vboard/sudora-vboard
RUN_IMAGE ?= build/firmware/firmware/Sudora/Sudora.elf
RUN_ARGS ?=

.PHONY: run test bootstrap firmware host clean

bootstrap:
	@bash scripts/bootstrap.sh

firmware: bootstrap
	cmake --preset firmware >/dev/null
	cmake --build --preset firmware -j $(JOBS)

host: firmware
	cmake --preset host >/dev/null
	cmake --build --preset host -j $(JOBS)

run: host
	$(VBOARD) $(RUN_ARGS) $(RUN_IMAGE)

test: host
	ctest --preset host -j $(JOBS)

clean:
	rm -rf build
