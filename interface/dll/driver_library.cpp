// The driver library's own translation unit. The entry and the registration
// record live in the interface library, which is linked in whole; this file
// holds what exists only once per loaded library (the load and unload hooks).
