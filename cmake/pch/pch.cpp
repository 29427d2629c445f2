// An empty source: the precompiled header of its target is compiled with it.
