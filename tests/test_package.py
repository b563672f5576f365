"""The installed package: velmorad.__version__, written once in the source,
is the version its metadata gives."""
import importlib.metadata

import velmorad


def test_version_is_the_metadata_version():
    assert velmorad.__version__ == importlib.metadata.version("velmorad")
