"""Capture files: written as a run goes, in pcapng or JSON Lines, and read back."""
