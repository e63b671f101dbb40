// Host metrics for the relay's statistics: CPU busy share, memory in use and
// root file-system space in use, each a percentage with two decimals, read
// afresh from the operating system on every call. Nothing here keeps state or
// writes log lines; failures come back as errors for the caller to log.
#pragma once

#include "main-relay/systemstats/cpu.h"
#include "main-relay/systemstats/disk.h"
#include "main-relay/systemstats/memory.h"
