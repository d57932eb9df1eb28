// Every module the protocol engine touches back to its start (no
// interfaces, no associations, default restrictions, current_time 1000),
// for the engine fixture and for the fuzz targets, which run without
// GoogleTest.
#pragma once

#include "control.h"
#include "crypto.h"
#include "events.h"
#include "interface.h"
#include "keys.h"
#include "monitor.h"
#include "peer.h"
#include "proto.h"
#include "receive.h"
#include "request.h"
#include "restrict.h"
#include "timer.h"
#include "transmit.h"

namespace assoctest {

inline void reset_engine_modules() {
    proto_reset();
    restrict_reset();
    mon_reset();
    keys_reset();
    interface_reset();
    events_reset();
    transmit_reset();
    receive_reset();
    crypto_reset();
    control_reset();
    request_reset();
    peer_table_reset();
}

}  // namespace assoctest
