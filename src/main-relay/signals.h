// Delivery of process signals into a queue, so that a loop can take them
// like any other event instead of being interrupted by them.
#pragma once

#include <initializer_list>

#include "base/error.h"
#include "sync/queue.h"

namespace velto::relay {

// From this call on, each of sigs (SIGINT, SIGTERM, ...) no longer takes its
// default action: its number is put on queue without waiting, and dropped
// when the queue is full (a capacity of 1 keeps one pending signal, as many
// as a shutdown needs). Before the call the signals keep their default
// action.
//
// Works in every thread, including threads started earlier: a process-wide
// handler writes the number to a pipe, and a thread of its own ("signals")
// moves it onto the queue. The queue must live until the process ends.
// Meant to be called once per process; the error comes from creating the
// pipe, the thread or installing a handler.
Error NotifySignals(sync::Queue<int>& queue, std::initializer_list<int> sigs);

}  // namespace velto::relay
