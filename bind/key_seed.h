/* The seed of the binding key scramble.
 *
 * The binder stores the key as a running XOR that starts at this byte
 * (bind/job.cpp); the runtime that reads the options block undoes it with the
 * same byte. Both builds include this header, so the value lives only here.
 * Plain C: the runtime images include it too. */
#ifndef QB_BIND_KEY_SEED_H
#define QB_BIND_KEY_SEED_H

#define QB_KEY_SCRAMBLE_SEED 0xA5u

#endif
