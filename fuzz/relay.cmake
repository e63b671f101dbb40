velto_fuzz(packet_loop_fuzz SRCS packet_loop_fuzz.cc DEPS velto::relay)
