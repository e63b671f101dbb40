velto_fuzz(unmarshal_json_fuzz SRCS unmarshal_json_fuzz.cc DEPS velto::ws)
