velto_fuzz(url_fuzz SRCS url_fuzz.cc DEPS velto::net)
