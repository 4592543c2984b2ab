/* Vector table and reset handler: copy .data from flash, clear .bss, open
   the semihosting streams, run main and hand its status to the host. */
#include <stdlib.h>
#include <string.h>

extern int main(void);
extern void initialise_monitor_handles(void);
extern char __data_start[], __data_end[], __data_load[], __bss_start[], __bss_end[];
extern char __stack_top[];

void Reset_Handler(void);
static void Fault_Handler(void) {
  for (;;) {
  }
}

/* The first entry is the initial stack pointer, the others handlers. */
typedef union {
  void *stack;
  void (*handler)(void);
} vector;

__attribute__((section(".vectors"), used)) static const vector vectors[16] = {
    {.stack = __stack_top},
    {.handler = Reset_Handler},
    {.handler = Fault_Handler},
    {.handler = Fault_Handler},
    {.handler = Fault_Handler},
    {.handler = Fault_Handler},
    {.handler = Fault_Handler},
    {0},
    {0},
    {0},
    {0},
    {.handler = Fault_Handler},
    {.handler = Fault_Handler},
    {0},
    {.handler = Fault_Handler},
    {.handler = Fault_Handler}};

void Reset_Handler(void) {
  memcpy(__data_start, __data_load, (size_t)(__data_end - __data_start));
  memset(__bss_start, 0, (size_t)(__bss_end - __bss_start));
  initialise_monitor_handles();
  exit(main());
}
