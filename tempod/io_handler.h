// The meeting point of the main loop and the input handler.
//
// The SIGIO handler (iosignal.h) runs input_handler() (ntp_io.h), which
// only polls the watched descriptors, reads into pool buffers, stamps and
// queues them, counts, and leaves marks: a ready asynchronous reader (the
// routing socket), a readable worker response (worker.h) and a fixed
// table of messages to log.
// The main loop turns those marks into work with io_run_deferred().
//
// Main loop, per pass:
//   - signals blocked; if nothing is due (no alarm, no full buffer,
//     io_work_pending() FALSE): io_handler() waits for a signal;
//   - with SIGIO and SIGALRM admitted (as for a receive callback):
//     io_run_deferred();
//   - then the full buffers as usual.
#pragma once

// Start-up of the I/O layer: a pool of 10 receive buffers,
// interface_interval 300, the worker descriptor hook (addremove_io_fd) and
// input_handler as the SIGIO input handler. Once, before any descriptor is
// armed.
void init_io(void);

// Main loop, SIGIO and SIGALRM blocked, nothing else to do: waits for the
// next signal (wait_for_signal); returns at once when io_work_pending().
void io_handler(void);

// TRUE when the input handler left marks or messages for the main loop
// (do not sleep then).
int io_work_pending(void);

// Main loop, SIGIO and SIGALRM admitted: logs what the handler noted (and
// the counted messages of iosignal.h), runs each marked asynchronous
// reader and each marked worker response (again while its descriptor stays
// readable). Once the full queue is empty it also lets the handler go on
// with descriptors it left at its per-call read limit (raising SIGIO).
// Returns the number of readers and responses run. Cheap when nothing is
// marked, so it may run on every pass.
int io_run_deferred(void);

// TRUE while the handler holds its input (it reads nothing until the main
// loop has worked off the full queue). Every datagram still raises SIGIO,
// so the main loop keeps SIGIO blocked over the callbacks while this holds:
// the handler would return at once from each of those signals.
int io_input_held(void);
