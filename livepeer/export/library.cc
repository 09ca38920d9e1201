// liblivepeer.so is livepeer_core with only the service's entry points visible; they are marked
// where they are defined.
