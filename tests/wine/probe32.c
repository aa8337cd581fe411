/* Does nothing: whether it runs at all tells whether this machine can run
   the 32-bit rig (built -m32 for the kernel, and for i686 Windows for the
   32-bit Wine). */
int main(void) { return 0; }
