velto_fuzz(systemstats_proc_fuzz SRCS systemstats_proc_fuzz.cc DEPS velto::systemstats)
