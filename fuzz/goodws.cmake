velto_fuzz(ws_frame_fuzz SRCS ws_frame_fuzz.cc DEPS velto::goodws)
velto_fuzz(http_head_fuzz SRCS http_head_fuzz.cc DEPS velto::goodws)
