// bridge.js, compiled in as it stands (FERROWYN_BRIDGE_JS is its path).
__asm__(".section .rodata\n"
        ".global fw_bridge_js\n"
        ".type fw_bridge_js, @object\n"
        "fw_bridge_js:\n"
        ".incbin \"" FERROWYN_BRIDGE_JS "\"\n"
        ".global fw_bridge_js_end\n"
        "fw_bridge_js_end:\n"
        ".byte 0\n"
        ".previous\n");
