import sys

from tracer_monitor.cli import main

sys.exit(main())
