velto_fuzz(cid_fuzz SRCS cid_fuzz.cc DEPS velto::utils)
