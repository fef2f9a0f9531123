"""What the tests, the benchmarks, the fuzz targets and the memcheck run share.

- ``model``: the rules in plain Python, with the test keys;
- ``driver``: every method on its ordinary and error paths, as calls that check themselves;
- ``helpers``: reading tokens, Set-Cookie headers and recorded cookie calls;
- ``load_apps`` and ``load_client``: the sites and the browsers of the load runs.

pytest finds the package through ``pythonpath = ["tests"]`` in pyproject.toml; scripts run
outside pytest get it with ``PYTHONPATH=tests``, from the root of the checkout, e.g.
``PYTHONPATH=tests python bench/bench_load.py``.
"""
