import Marvek


def test_attributes():
    assert Marvek.__version__ == "0.2.7"
    assert Marvek.__doc__ == "Module containing submodules for low-level tracing."
    own = {name for name in vars(Marvek) if not name.startswith("__")}
    assert own == set()
    assert {name for name in vars(Marvek)} <= {
        "__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__version__"}


