// Keeps the firmware library non-empty while subsystems are being filled in.
namespace signfw_build { int firmware_anchor = 0; }
