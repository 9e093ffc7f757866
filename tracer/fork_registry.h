#pragma once

class Tracer;

// Keeps every live Tracer known to fork() handlers, so that a forked child never blocks on, or
// signals, what belongs to its parent. In the child each inherited Tracer is stopped and closed:
// its reader exists only in the parent, its locks may have been copied while held, and its
// descriptors are copies of the parent's connection.
class ForkRegistry {
public:
    static void add(Tracer* tracer);
    static void remove(Tracer* tracer);

private:
    static void prepare();
    static void parent();
    static void child();
};
